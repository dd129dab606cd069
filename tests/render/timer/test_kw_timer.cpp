// The timer service: slots fire only when armed, once per arming, measured from their last
// firing; removals wait for a callback in progress; the table holds 128 slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kwtimer/kw_timer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a wait for a firing that is due may last: it only guards a hang, so it holds on a
// loaded machine under the sanitizers.
constexpr milliseconds kHangGuard{30000};

struct Counter {
  std::atomic<int> fires{0};
  std::atomic<Clock::rep> last{0};
};

void count_fire(void* user) {
  auto* c = static_cast<Counter*>(user);
  c->last.store(Clock::now().time_since_epoch().count());
  c->fires.fetch_add(1);
}

bool wait_for(const std::atomic<int>& v, int at_least, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (v.load() < at_least) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class KwTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KwTimer_Startup(), 0); }
  // Cleanup also removes the slots a test left, ending their workers.
  void TearDown() override { KwTimer_Cleanup(); }
};

TEST_F(KwTimerTest, NewSlotFiresOnlyOncePerArming) {
  Counter c;
  const int slot = KwTimer_SetEvent(count_fire, &c);
  ASSERT_GE(slot, 0);
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(c.fires.load(), 0) << "a new slot counts as fired";

  KwTimer_Restart(slot, 0);
  ASSERT_TRUE(wait_for(c.fires, 1, kHangGuard));
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(c.fires.load(), 1) << "one-shot: one firing per arming";

  KwTimer_Restart(slot, 5);
  ASSERT_TRUE(wait_for(c.fires, 2, kHangGuard));
  KwTimer_KillEvent(slot);
  KwTimer_Restart(slot, 0);  // removed: ignored
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.fires.load(), 2);
}

TEST_F(KwTimerTest, RearmIsMeasuredFromTheLastFiring) {
  Counter c;
  const int slot = KwTimer_SetEvent(count_fire, &c);
  ASSERT_GE(slot, 0);
  KwTimer_Restart(slot, 0);
  ASSERT_TRUE(wait_for(c.fires, 1, kHangGuard));

  // Fired just now: a 400 ms arming waits for its moment.
  KwTimer_Restart(slot, 400);
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(c.fires.load(), 1);
  ASSERT_TRUE(wait_for(c.fires, 2, kHangGuard));

  // Last fired 500 ms ago: a 400 ms arming is already due and fires at once.
  std::this_thread::sleep_for(milliseconds(500));
  const auto armed = Clock::now();
  KwTimer_Restart(slot, 400);
  ASSERT_TRUE(wait_for(c.fires, 3, kHangGuard));
  EXPECT_LT(Clock::time_point(Clock::duration(c.last.load())) - armed, milliseconds(300));
}

TEST_F(KwTimerTest, TableHolds128SlotsAndReusesFreedOnes) {
  Counter c;
  std::vector<int> slots;
  for (int i = 0; i < kKwTimerSlots; ++i) {
    const int s = KwTimer_SetEvent(count_fire, &c);
    ASSERT_EQ(s, i);
    slots.push_back(s);
  }
  EXPECT_EQ(KwTimer_SetEvent(count_fire, &c), -1);
  KwTimer_KillEvent(57);
  EXPECT_EQ(KwTimer_SetEvent(count_fire, &c), 57);
  // Out of range and inactive indices are ignored.
  KwTimer_Restart(-1, 0);
  KwTimer_Restart(kKwTimerSlots, 0);
  KwTimer_KillEvent(kKwTimerSlots);
  EXPECT_EQ(c.fires.load(), 0);
}

struct SlowCallback {
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
};

void slow_fire(void* user) {
  auto* s = static_cast<SlowCallback*>(user);
  s->started.fetch_add(1);
  std::this_thread::sleep_for(milliseconds(200));
  s->finished.store(true);
}

TEST_F(KwTimerTest, KillWaitsForTheRunningCallback) {
  SlowCallback s;
  const int slot = KwTimer_SetEvent(slow_fire, &s);
  ASSERT_GE(slot, 0);
  KwTimer_Restart(slot, 0);
  ASSERT_TRUE(wait_for(s.started, 1, kHangGuard));
  KwTimer_KillEvent(slot);
  EXPECT_TRUE(s.finished.load());
}

TEST_F(KwTimerTest, CleanupEndsSlotsStillOpenAndStopsTheService) {
  // A second start-up only counts: its clean-up leaves the first user's slots running.
  ASSERT_EQ(KwTimer_Startup(), 0);
  Counter kept;
  const int kept_slot = KwTimer_SetEvent(count_fire, &kept);
  ASSERT_GE(kept_slot, 0);
  KwTimer_Cleanup();
  KwTimer_Restart(kept_slot, 0);
  ASSERT_TRUE(wait_for(kept.fires, 1, kHangGuard)) << "the first start-up still counts";

  SlowCallback s;
  const int slot = KwTimer_SetEvent(slow_fire, &s);
  ASSERT_GE(slot, 0);
  KwTimer_Restart(slot, 0);
  ASSERT_TRUE(wait_for(s.started, 1, kHangGuard));
  KwTimer_Cleanup();
  EXPECT_TRUE(s.finished.load());
  Counter c;
  EXPECT_EQ(KwTimer_SetEvent(count_fire, &c), -1);
}

// A callback that re-arms its own slot, as the video step does.
struct Rearming {
  int slot = -1;
  int delay_ms = 0;
  int remaining = 0;
  std::vector<Clock::time_point> fires;
  std::atomic<int> done{0};
};

void rearm_fire(void* user) {
  auto* r = static_cast<Rearming*>(user);
  r->fires.push_back(Clock::now());
  if (--r->remaining > 0) {
    KwTimer_Restart(r->slot, r->delay_ms);
  } else {
    r->done.store(1);
  }
}

TEST_F(KwTimerTest, FireErrorOver1000Rearms) {
  Rearming r;
  r.delay_ms = 3;
  r.remaining = 1001;
  r.slot = KwTimer_SetEvent(rearm_fire, &r);
  ASSERT_GE(r.slot, 0);
  KwTimer_Restart(r.slot, 0);
  ASSERT_TRUE(wait_for(r.done, 1, milliseconds(60000)));
  KwTimer_KillEvent(r.slot);
  ASSERT_EQ(r.fires.size(), 1001u);
  // Error of each interval against the 3 ms asked, in microseconds.
  std::vector<long> errors;
  for (std::size_t i = 1; i < r.fires.size(); ++i)
    errors.push_back(std::chrono::duration_cast<std::chrono::microseconds>(r.fires[i] - r.fires[i - 1]).count() -
                     r.delay_ms * 1000);
  std::sort(errors.begin(), errors.end());
  const long p50 = errors[errors.size() / 2];
  const long p99 = errors[errors.size() * 99 / 100];
  RecordProperty("fire_error_p50_us", std::to_string(p50));
  RecordProperty("fire_error_p99_us", std::to_string(p99));
  std::printf("fire error over 1000 re-arms of 3 ms: min %ld us, p50 %ld us, p99 %ld us, max %ld us\n", errors.front(),
              p50, p99, errors.back());
  // Not early: the deadline is the last firing plus the delay (single intervals may look
  // a little short when the previous callback started late).
  EXPECT_GE(p50, 0);
}

}  // namespace
