// The counted start-up every flat library uses: the first start-up starts, a failed one
// counts nothing, the last clean-up stops, and a second starter waits for the first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lifetime/start_count.h"

namespace {

// A failed first start returns its result and counts nothing, so stop still returns 0 without
// calling last. starts ends at 2 because the failed call also ran first.
TEST(StartCount, FirstStartsLastStopsAndAFailureCountsNothing) {
  lifetime::StartCount count;
  int starts = 0, already = 0, stops = 0;
  int result = -3;
  const auto first = [&] {
    ++starts;
    return result;
  };
  const auto seen = [&] { ++already; };
  const auto last = [&] { ++stops; };

  EXPECT_EQ(count.stop(last), 0);  // nothing started: nothing stops
  EXPECT_EQ(count.start(first, seen), -3);
  EXPECT_FALSE(count.started());
  EXPECT_EQ(count.stop(last), 0);
  EXPECT_EQ(stops, 0);

  result = 0;
  EXPECT_EQ(count.start(first, seen), 0);
  EXPECT_EQ(count.start(first, seen), 0);
  EXPECT_EQ(count.start(first, seen), 0);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(already, 2);
  // stop returns the starts still counted after it, and last runs only on the step to zero.
  EXPECT_EQ(count.stop(last), 2);
  EXPECT_EQ(count.stop(last), 1);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(count.stop(last), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(count.started());
  EXPECT_EQ(count.stop(last), 0);
  EXPECT_EQ(stops, 1);
}

// Four threads start at once and only one runs the 50 ms start-up. Each other call must return
// only after done is set, which sawUnfinished would catch.
TEST(StartCount, ASecondStarterWaitsForTheFirst) {
  lifetime::StartCount count;
  std::atomic<int> starts{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int> sawUnfinished{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      count.start([&] {
        ++starts;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
        return 0;
      });
      if (!done) ++sawUnfinished;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(sawUnfinished, 0);
  // All four starts were counted, so the stops return 3, 2, 1 and 0.
  for (int i = 3; i >= 0; --i) EXPECT_EQ(count.stop([] {}), i);
}

}  // namespace
