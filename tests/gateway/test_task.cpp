#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/poll_set.h"
#include "core/task.h"

namespace gw {
namespace {

using namespace std::chrono_literals;

// How long a wait for a pass that should come at once may last: it only guards a hang.
constexpr auto kHangGuard = 30s;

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
  // Half the sleep: a loaded machine may be slow to join, but never that slow.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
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
  auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (t.passes.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(2, t.passes.load());
  auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kHangGuard);  // the pause is a minute
}

// A task that sleeps in a poll set, as the session thread does: its pass records what the
// set reported, and the first pass can be held while the test wakes it.
class SetTask : public Task {
 public:
  explicit SetTask(int watched_fd) : fd_(watched_fd) {
    set_.watch(entry_, fd_, POLLIN);
    use_poll_set(set_);
  }
  ~SetTask() override { stop(); }
  std::atomic<int> passes{0};
  std::atomic<int> ready_passes{0};
  std::atomic<bool> hold_first{false};

 protected:
  int run(int& sleep_ms) override {
    reset_waits();
    std::vector<int> ready;
    set_.collect(ready);
    if (!ready.empty()) {
      ++ready_passes;
      char c;
      while (::read(fd_, &c, 1) == 1) {
      }
    }
    if (++passes == 1)
      while (hold_first.load()) std::this_thread::yield();
    wait_for(set_.fd(), POLLIN);
    sleep_ms = 60000;
    return 0;
  }

 private:
  int fd_;
  PollSet set_;
  PollSet::Entry entry_;
};

// A wake given while a pass runs writes nothing yet is not lost: the pause after that pass
// ends at once. A wake in the pause ends it, and so does a watched socket, which the next
// pass finds among the ready ones (the wake-up itself never is).
TEST(Task, InAPollSetWakesDuringAPassAndInThePauseAndReadySocketsEndThePause) {
  int fd[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
  {
    SetTask t(fd[0]);
    t.hold_first = true;
    ASSERT_EQ(0, t.open());
    while (t.passes.load() < 1) std::this_thread::yield();
    t.wake();  // during the first pass
    t.hold_first = false;
    auto until = [&](int n) {
      const auto end = std::chrono::steady_clock::now() + kHangGuard;
      while (t.passes.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      return t.passes.load();
    };
    EXPECT_EQ(2, until(2));
    EXPECT_EQ(0, t.ready_passes.load());
    std::this_thread::sleep_for(20ms);
    t.wake();  // in the pause
    EXPECT_EQ(3, until(3));
    EXPECT_EQ(0, t.ready_passes.load());
    ASSERT_EQ(1, ::write(fd[1], "x", 1));
    EXPECT_EQ(4, until(4));
    EXPECT_EQ(1, t.ready_passes.load());
    t.stop();
  }
  ::close(fd[0]);
  ::close(fd[1]);
}

// A task whose passes name a socket and ask for a minute's sleep, and for a brief pause
// instead, of the length the test sets.
class BriefTask : public Task {
 public:
  explicit BriefTask(int fd) : fd_(fd) {}
  ~BriefTask() override { stop(); }
  std::atomic<int> passes{0};
  std::atomic<std::chrono::microseconds> brief{60s};

 protected:
  int run(int& sleep_ms) override {
    ++passes;
    wait_for(fd_, POLLIN);
    sleep_ms = 60000;
    pause_briefly(brief.load());
    return 0;
  }

 private:
  int fd_;
};

// A brief pause lasts its own time whatever the pass's sockets and sleep: a ready socket
// does not end it, a wake does.
TEST(Task, ABriefPauseEndsOnItsOwnTimeOrAWakeNotOnTheSocketsOrTheSleep) {
  int fd[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd));
  ASSERT_EQ(1, ::write(fd[1], "x", 1));  // ready throughout: never read
  {
    BriefTask t(fd[0]);
    ASSERT_EQ(0, t.open());
    auto until = [&](int n) {
      const auto end = std::chrono::steady_clock::now() + kHangGuard;
      while (t.passes.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      return t.passes.load();
    };
    EXPECT_EQ(1, until(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, t.passes.load()) << "the ready socket ended a brief pause";
    t.brief = 200us;
    t.wake();
    // More than five by the time it is read: the pauses go on while this thread looks.
    EXPECT_GE(until(5), 5) << "short brief pauses follow each other without a wake";
    t.stop();
  }
  ::close(fd[0]);
  ::close(fd[1]);
}

}  // namespace
}  // namespace gw
