#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using gw::MemoryBudget;

// A total of 100 with shares of 50: each limit at its edge, from both sides.
TEST(MemoryBudgetTest, AdmissionStopsAtTheShareAndAtTheTotal) {
  MemoryBudget budget(100, 50);
  auto a = budget.account("https://hostile.example");
  EXPECT_TRUE(a->charge(49));
  EXPECT_TRUE(a->charge(1)) << "the last byte of the share";
  EXPECT_FALSE(a->charge(1)) << "the first byte past it";
  EXPECT_EQ(a->held(), 50u) << "a refusal charges nothing";
  EXPECT_FALSE(a->over());

  // Another gets in until the total is reached, to the byte; at an even share of a full
  // total it is refused.
  auto b = budget.account("https://user.example");
  EXPECT_TRUE(b->charge(50));
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_FALSE(budget.over());
  EXPECT_FALSE(b->charge(1)) << "the total full, b at an even share";
  EXPECT_FALSE(b->admit(1));

  // What is released is room again, for whoever asks.
  a->discharge(15);
  EXPECT_FALSE(b->charge(1)) << "b is at its share though the total has room";
  auto c = budget.account("");
  EXPECT_TRUE(c->charge(15));
  EXPECT_EQ(budget.held(), 100u);
  a->discharge(35);
  b->discharge(50);
  c->discharge(15);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(a->held() + b->held() + c->held(), 0u);
}

// Work a test keeps: each piece a charge of its requester, entered in turn.
class Works : public MemoryBudget::Reclaimer {
 public:
  explicit Works(MemoryBudget& budget) : budget_(budget) { budget_.add_reclaimer(*this); }
  ~Works() { budget_.remove_reclaimer(*this); }
  void add(const std::string& requester, std::size_t bytes) {
    MemoryBudget::Charge c(budget_.account(requester), 0);
    ASSERT_TRUE(c.admit_to(bytes));
    works_.push_back({requester, gw::shares::next_turn(), std::move(c)});
  }
  std::uint64_t newest_work(const std::string& requester) override {
    std::uint64_t turn = 0;
    for (auto& w : works_)
      if (w.requester == requester && w.charge) turn = std::max(turn, w.turn);
    return turn;
  }
  void end_newest_work(const std::string& requester) override {
    const std::uint64_t newest = newest_work(requester);
    for (auto& w : works_) {
      if (w.turn == newest) {
        ended.push_back(w.requester + " " + std::to_string(w.charge.bytes()));
        w.charge.reset();
      }
    }
  }
  void reclaim_soon() override { ++asked_soon; }
  std::vector<std::string> ended;
  int asked_soon = 0;

 private:
  struct Work {
    std::string requester;
    std::uint64_t turn;
    MemoryBudget::Charge charge;
  };
  MemoryBudget& budget_;
  std::vector<Work> works_;
};

// At a full total a requester below an even share is let in: admitted work makes its room
// at once, from the newest work of the requester holding most (as many pieces as it takes);
// a rise of running work is let in past the total and the room made soon. One at an even
// share is refused.
TEST(MemoryBudgetTest, AFullTotalMakesRoomForARequesterBelowAnEvenShare) {
  MemoryBudget budget(100, 60);
  Works works(budget);
  works.add("a", 30);
  works.add("a", 10);
  works.add("a", 20);  // a's newest
  works.add("b", 40);
  EXPECT_EQ(budget.charged(), 100u);

  MemoryBudget::Charge user = budget.charge("user", 25);
  ASSERT_TRUE(user) << "0 is below an even share of a full total";
  EXPECT_EQ(works.ended, (std::vector<std::string>{"a 20", "a 10"})) << "a's newest two: 25 did not fit in 20";
  EXPECT_EQ(budget.charged(), 95u);
  EXPECT_EQ(budget.account("a")->charged(), 30u);

  MemoryBudget::Charge rest = budget.charge("b", 5);
  EXPECT_TRUE(rest) << "the room left";
  EXPECT_FALSE(budget.charge("b", 1)) << "b holds an even share (45 of 100, 3 holders) and more";

  // Running work rises past the total: let in, and the room is made when reclaim() runs.
  works.ended.clear();
  ASSERT_TRUE(user.grow_to(30));
  EXPECT_EQ(budget.charged(), 105u);
  EXPECT_EQ(works.asked_soon, 1);
  EXPECT_TRUE(works.ended.empty());
  budget.reclaim();
  EXPECT_EQ(works.ended, (std::vector<std::string>{"b 40"})) << "b holds most now";
  EXPECT_EQ(budget.charged(), 65u);
  budget.reclaim();
  EXPECT_EQ(works.ended.size(), 1u) << "within the total: nothing more ends";
}

// Media already held is counted whatever the limits and shows as over, to be shed; being
// its holder's to give up it keeps no work out. A charge goes with its holder, and grows
// only within the limits.
TEST(MemoryBudgetTest, AddedBytesShowOverAndChargesGoWithTheirHolder) {
  MemoryBudget budget(100, 40);
  auto a = budget.account("page");
  a->add(41);
  EXPECT_TRUE(a->over());
  EXPECT_FALSE(budget.over());
  auto b = budget.account("other");
  b->add(60);
  EXPECT_TRUE(budget.over());
  EXPECT_EQ(budget.take_peak(), 101u);
  EXPECT_TRUE(a->charge(40)) << "admission weighs the charges alone";
  EXPECT_FALSE(a->charge(1));
  EXPECT_EQ(a->held(), 81u);
  EXPECT_EQ(a->charged(), 40u);
  a->discharge(40);
  EXPECT_EQ(budget.take_peak(), 141u);
  a->release(41);
  b->release(60);
  EXPECT_FALSE(budget.over());
  EXPECT_EQ(budget.take_peak(), 101u) << "the peak since the last look";
  EXPECT_EQ(budget.take_peak(), 0u);

  {
    MemoryBudget::Charge held = budget.charge("page", 30);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held.grow_to(40));
    EXPECT_TRUE(held.grow_to(10)) << "a smaller figure changes nothing";
    EXPECT_FALSE(held.grow_to(41));
    EXPECT_EQ(held.bytes(), 40u);
    EXPECT_FALSE(budget.charge("page", 1)) << "refused: an empty charge";
    held.shrink_to(45);
    EXPECT_EQ(held.bytes(), 40u) << "a larger figure changes nothing";
    held.shrink_to(25);
    EXPECT_EQ(budget.account("page")->charged(), 25u);
    EXPECT_TRUE(held.grow_to(40)) << "what it gave back is room again";
    MemoryBudget::Charge moved = std::move(held);
    EXPECT_EQ(budget.held(), 40u);
    moved = MemoryBudget::Charge();
    EXPECT_EQ(budget.held(), 0u);
    held = budget.charge("page", 40);
    EXPECT_EQ(budget.account("page")->held(), 40u) << "the same requester's account while it holds";
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.account("page")->held(), 0u);
}

// Admissions racing for the last room never both win it.
TEST(MemoryBudgetTest, RacingAdmissionsNeverPassTheTotal) {
  MemoryBudget budget(1000, 1000);
  std::vector<std::thread> threads;
  std::vector<MemoryBudget::Charge> won[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // One requester: at a full total it holds all of it, far past an even share.
      auto a = budget.account("r");
      for (int i = 0; i < 400; ++i) {
        if (t % 2 ? a->admit(1) : a->charge(1)) won[t].emplace_back(a, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (auto& w : won) total += w.size();
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(budget.held(), 1000u);
}

}  // namespace
