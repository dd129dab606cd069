#include "utilities/MiniStat.h"

#include "obl/obl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

uint32_t g_now;
uint32_t fake_tick() { return g_now; }

// Every test here runs on a hand-driven tick; start values near the top of the u32 range
// make the intervals cross the wrap.
class FakeTick : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 0;
    OBL_SetTickHook(fake_tick);
  }
  void TearDown() override { OBL_SetTickHook(nullptr); }
};

// Reference statistics: the running and last values of each slot, an interval in ms.
struct ModelStat {
  uint32_t interval_ms;
  uint32_t start;
  long long sum[8] = {}, count[8] = {}, max[8] = {};
  long long lsum[8] = {}, lcount[8] = {}, lmax[8] = {};
  void add(int s, int v) {
    sum[s] += v;
    count[s] += 1;
    max[s] = std::max<long long>(max[s], v);
  }
  int tick(uint32_t now) {
    if (now - start < interval_ms) return 1;
    start = now;
    for (int s = 0; s < 8; ++s) {
      lsum[s] = sum[s], lcount[s] = count[s], lmax[s] = max[s];
      sum[s] = count[s] = max[s] = 0;
    }
    return 0;
  }
};

using MiniStatTest = FakeTick;

TEST_F(MiniStatTest, MatchesModelAcrossTickWrap) {
  std::mt19937 rng(109);
  for (uint32_t start : {0u, 0xFFFFF000u, 0x7FFFFF00u}) {
    for (int interval : {1, 5, 20}) {
      g_now = start;
      MiniStat st;
      ASSERT_EQ(MiniStat_Init(&st, interval), 1);
      ModelStat m{uint32_t(interval) * 1000u, start};
      for (int step = 0; step < 2000; ++step) {
        g_now += rng() % 60;
        if (rng() % 3) {
          int slot = int(rng() % 8), value = int(rng() % 5000);
          MiniStat_Add(&st, slot, value);
          m.add(slot, value);
        }
        ASSERT_EQ(MiniStat_Tick(&st), m.tick(g_now)) << "at " << g_now;
        for (int s = 0; s < 8; ++s) {
          ASSERT_EQ(MiniStat_GetSum(&st, s), m.lsum[s]);
          ASSERT_EQ(MiniStat_GetMax(&st, s), m.lmax[s]);
          ASSERT_EQ(MiniStat_GetAvg(&st, s), m.lcount[s] ? m.lsum[s] / m.lcount[s] : -1);
          ASSERT_EQ(MiniStat_GetRate(&st, s), m.lsum[s] / interval);
        }
      }
    }
  }
}

TEST_F(MiniStatTest, IntervalEdgeAndEmptySlot) {
  g_now = 0xFFFFFF00u;
  MiniStat st;
  MiniStat_Init(&st, 1);
  MiniStat_Add(&st, 2, 10);
  MiniStat_Add(&st, 2, 30);
  g_now += 999;
  EXPECT_EQ(MiniStat_Tick(&st), 1);
  EXPECT_EQ(MiniStat_GetAvg(&st, 2), -1);  // nothing finished yet
  g_now += 1;
  EXPECT_EQ(MiniStat_Tick(&st), 0);
  EXPECT_EQ(MiniStat_GetSum(&st, 2), 40);
  EXPECT_EQ(MiniStat_GetMax(&st, 2), 30);
  EXPECT_EQ(MiniStat_GetAvg(&st, 2), 20);
  EXPECT_EQ(MiniStat_GetRate(&st, 2), 40);
  EXPECT_EQ(MiniStat_GetAvg(&st, 3), -1);
  EXPECT_EQ(MiniStat_Tick(&st), 1);  // the next interval starts at the rollover
}

TEST_F(MiniStatTest, AverageOfSignedSamples) {
  MiniStat st;
  MiniStat_Init(&st, 1);
  MiniStat_Add(&st, 0, 40);
  MiniStat_Add(&st, 0, -50);
  MiniStat_Add(&st, 1, -7);
  MiniStat_Add(&st, 1, -8);
  g_now = 1000;
  ASSERT_EQ(MiniStat_Tick(&st), 0);
  EXPECT_EQ(MiniStat_GetAvg(&st, 0), -5);
  EXPECT_EQ(MiniStat_GetAvg(&st, 1), -7);  // truncated toward zero
}

TEST_F(MiniStatTest, RefusesZeroIntervalAndBadSlots) {
  MiniStat st;
  EXPECT_EQ(MiniStat_Init(&st, 0), 0);
  MiniStat_Add(&st, 0, 5);
  g_now += 100000;
  EXPECT_EQ(MiniStat_Tick(&st), 1);  // never finishes an interval
  EXPECT_EQ(MiniStat_GetRate(&st, 0), 0);
  EXPECT_EQ(MiniStat_Init(&st, -3), 0);

  ASSERT_EQ(MiniStat_Init(&st, 1), 1);
  MiniStat_Add(&st, -1, 5);
  MiniStat_Add(&st, 8, 5);
  g_now += 1000;
  EXPECT_EQ(MiniStat_Tick(&st), 0);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(MiniStat_GetAvg(&st, s), -1);
  EXPECT_EQ(MiniStat_GetSum(&st, 8), 0);
  EXPECT_EQ(MiniStat_GetMax(&st, -1), 0);
  EXPECT_EQ(MiniStat_GetAvg(&st, 8), -1);
  EXPECT_EQ(MiniStat_GetRate(&st, 100), 0);
}

using MiniRateTest = FakeTick;

TEST_F(MiniRateTest, WindowAllowanceAndRestarts) {
  for (uint32_t start : {1000u, 0xFFFFFE00u}) {
    SCOPED_TRACE(start);
    g_now = start;
    MiniRate r;
    MiniRate_Init(&r, 64);
    EXPECT_EQ(MiniRate_Check(&r, 0), 1);  // the first check opens the window
    g_now += 500;                         // 64 kbit/s: 4096 bytes after 500 ms
    int passed = 0;
    while (MiniRate_Check(&r, 0) == 0) {
      EXPECT_EQ(MiniRate_Check(&r, 1024), 0);
      passed += 1024;
    }
    EXPECT_EQ(passed, 4096);

    MiniRate_SetRate(&r, 128);
    EXPECT_EQ(MiniRate_Check(&r, 0), 1);  // a new rate restarts the window
    g_now += 10;                          // 128 * 128 * 10 / 1000 = 163.84 -> 163
    EXPECT_EQ(MiniRate_Check(&r, 163), 0);
    EXPECT_EQ(MiniRate_Check(&r, 0), 1);

    // The one-second mark comes only after more than 1000 ms since the last one.
    MiniRate_Tick(&r);  // 510 ms since Init
    g_now += 100;
    EXPECT_EQ(MiniRate_Check(&r, 0), 0);
    g_now = start + 1000;
    MiniRate_Tick(&r);
    EXPECT_EQ(MiniRate_Check(&r, 0), 0);
    g_now = start + 1001;
    MiniRate_Tick(&r);
    EXPECT_EQ(MiniRate_Check(&r, 0), 1);  // the window restarts with this call
    g_now += 1;
    EXPECT_EQ(MiniRate_Check(&r, 0), 0);
  }
}

// The owner's loop (check 0, send, count, tick when a 0-byte check passes) keeps close to the
// budget of kbit/s * 128 bytes per second.
TEST_F(MiniRateTest, OwnerLoopKeepsTheRate) {
  g_now = 0xFFFFF000u;
  MiniRate r;
  MiniRate_Init(&r, 512);
  long long sent = 0;
  for (int ms = 0; ms < 10000; ++ms, ++g_now) {
    while (MiniRate_Check(&r, 0) == 0) {
      MiniRate_Tick(&r);
      sent += 1000;
      MiniRate_Check(&r, 1000);
    }
  }
  EXPECT_GT(sent, 10 * 512 * 128 * 95 / 100);
  EXPECT_LE(sent, 10 * 512 * 128 + 10 * 1000);
}

TEST_F(MiniRateTest, LongSilenceDoesNotOverflow) {
  MiniRate r;
  MiniRate_Init(&r, 1000000);
  EXPECT_EQ(MiniRate_Check(&r, 0), 1);
  g_now += 0x7FFFFFFFu;  // allowance far beyond an int
  EXPECT_EQ(MiniRate_Check(&r, 0x7FFFFFFF), 0);
  EXPECT_EQ(MiniRate_Check(&r, 0), 1);
}

using MiniTimerTest = FakeTick;

TEST_F(MiniTimerTest, DeadlineAcrossWrapAndStops) {
  g_now = 0xFFFFFFC0u;
  MiniTimer t;
  MiniTimer_Start(&t, 100);
  g_now += 99;  // tick has wrapped past 0
  EXPECT_EQ(MiniTimer_IsRunning(&t), 1);
  g_now += 1;
  EXPECT_EQ(MiniTimer_IsRunning(&t), 0);
  EXPECT_EQ(t.running, 0);
  g_now -= 50;  // stopped timers stay stopped
  EXPECT_EQ(MiniTimer_IsRunning(&t), 0);

  MiniTimer_Start(&t, 0);
  EXPECT_EQ(MiniTimer_IsRunning(&t), 0);
  EXPECT_EQ(t.running, 0);

  MiniTimer_Start(&t, 1000);
  EXPECT_EQ(MiniTimer_IsRunning(&t), 1);
  MiniTimer_Clear(&t);
  EXPECT_EQ(MiniTimer_IsRunning(&t), 0);
}

}  // namespace
