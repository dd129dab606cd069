#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using gw::MemoryBudget;

// A total of 100 with shares of 40: each limit at its edge, from both sides.
TEST(MemoryBudgetTest, AdmissionStopsAtTheShareAndAtTheTotal) {
  MemoryBudget budget(100, 40);
  auto a = budget.account("https://hostile.example");
  EXPECT_TRUE(a->charge(39));
  EXPECT_TRUE(a->charge(1)) << "the last byte of the share";
  EXPECT_FALSE(a->charge(1)) << "the first byte past it";
  EXPECT_EQ(a->held(), 40u) << "a refusal charges nothing";
  EXPECT_FALSE(a->over());

  // Others still get in until the total is reached, to the byte.
  auto b = budget.account("https://user.example");
  auto c = budget.account("");
  EXPECT_TRUE(b->charge(40));
  EXPECT_FALSE(c->charge(21)) << "within c's share, past the total";
  EXPECT_TRUE(c->charge(20));
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_FALSE(budget.over());
  EXPECT_FALSE(c->charge(1));

  // What is released is room again, for whoever asks.
  a->discharge(15);
  EXPECT_FALSE(b->charge(1)) << "b is at its share though the total has room";
  EXPECT_TRUE(c->charge(15));
  EXPECT_EQ(budget.held(), 100u);
  a->discharge(25);
  b->discharge(40);
  c->discharge(35);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(a->held() + b->held() + c->held(), 0u);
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
      auto a = budget.account("r" + std::to_string(t % 2));
      for (int i = 0; i < 400; ++i) {
        if (a->charge(1)) won[t].emplace_back(a, 1);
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
