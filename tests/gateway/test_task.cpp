#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/task.h"

namespace gw {
namespace {

using namespace std::chrono_literals;

class CountingTask : public Task {
 public:
  explicit CountingTask(int result, int sleep_ms) : result_(result), sleep_ms_(sleep_ms) {}
  ~CountingTask() override { stop(); }
  std::atomic<int> passes{0};

 protected:
  int run(int& sleep_ms) override {
    ++passes;
    sleep_ms = sleep_ms_;
    return result_;
  }

 private:
  int result_;
  int sleep_ms_;
};

TEST(Task, RunReturningNonZeroEndsAfterOnePassAndStopJoinsAtOnce) {
  CountingTask t(1, 10000);  // a long sleep would be felt by stop() if it were taken
  ASSERT_EQ(0, t.open());
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(1, t.passes.load());
}

TEST(Task, LoopsUntilStoppedAndStopIsIdempotent) {
  CountingTask t(0, 0);
  t.stop();  // never opened: nothing happens
  ASSERT_EQ(0, t.open());
  while (t.passes.load() < 100) std::this_thread::yield();
  t.stop();
  int seen = t.passes.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen, t.passes.load());  // no pass after stop() returned
  t.stop();
}

TEST(Task, WakeCutsALongPauseShortAndStopDoesNotWaitForIt) {
  CountingTask t(0, 60000);
  ASSERT_EQ(0, t.open());
  while (t.passes.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(1, t.passes.load());  // in its minute-long pause
  t.wake();
  auto end = std::chrono::steady_clock::now() + 2s;
  while (t.passes.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(2, t.passes.load());
  auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace gw
