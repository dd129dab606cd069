// The worker's socket set: what is ready is reported until it is read, a change of events
// takes effect, and a socket number closed and reused by another object stays watched for
// that object when the first one lets go of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/poll_set.h"

namespace gw {
namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

std::vector<int> ready(PollSet& set) {
  std::vector<int> out;
  set.collect(out);
  return out;
}

TEST(PollSet, ReportsReadySocketsUntilReadAndFollowsChangesOfEvents) {
  PollSet set;
  ASSERT_GE(set.fd(), 0);
  Pair a, b;
  PollSet::Entry ea, eb;
  ASSERT_TRUE(set.watch(ea, a.fd[0], POLLIN));
  ASSERT_TRUE(set.watch(eb, b.fd[0], POLLIN));
  EXPECT_TRUE(ready(set).empty());

  ASSERT_EQ(1, ::write(b.fd[1], "x", 1));
  pollfd p{set.fd(), POLLIN, 0};
  EXPECT_EQ(1, ::poll(&p, 1, 0));  // the set's own descriptor wakes a pause
  EXPECT_EQ(std::vector<int>{b.fd[0]}, ready(set));
  EXPECT_EQ(std::vector<int>{b.fd[0]}, ready(set));  // level-triggered: still there
  char c;
  ASSERT_EQ(1, ::read(b.fd[0], &c, 1));
  EXPECT_TRUE(ready(set).empty());

  // Writable at once once asked for; nothing once no events are asked.
  ASSERT_TRUE(set.watch(ea, a.fd[0], POLLIN | POLLOUT));
  EXPECT_EQ(std::vector<int>{a.fd[0]}, ready(set));
  ASSERT_TRUE(set.watch(ea, a.fd[0], 0));
  EXPECT_EQ(-1, ea.fd);
  EXPECT_TRUE(ready(set).empty());

  // A hang-up is ready whatever was asked.
  ::close(b.fd[1]);
  b.fd[1] = -1;
  EXPECT_EQ(std::vector<int>{b.fd[0]}, ready(set));
  set.forget(eb);
  EXPECT_TRUE(ready(set).empty());
}

TEST(PollSet, ANumberReusedByAnotherEntryStaysWatchedWhenTheFirstLetsGo) {
  PollSet set;
  Pair a;
  PollSet::Entry first, second;
  ASSERT_TRUE(set.watch(first, a.fd[0], POLLIN));
  const int number = a.fd[0];
  ::close(a.fd[0]);  // leaves the set by itself
  Pair b;
  ASSERT_EQ(number, b.fd[0]);  // the lowest free number comes back
  ASSERT_TRUE(set.watch(second, b.fd[0], POLLIN));
  set.forget(first);  // must not take the new owner's socket out
  ASSERT_EQ(1, ::write(b.fd[1], "y", 1));
  EXPECT_EQ(std::vector<int>{number}, ready(set));
  a.fd[0] = -1;
}

TEST(PollSet, AFileTheKernelCannotWatchIsRefusedSoTheCallerPollsItItself) {
  PollSet set;
  PollSet::Entry e;
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(set.watch(e, ::fileno(file), POLLIN));
  EXPECT_EQ(-1, e.fd);
  std::fclose(file);
}

}  // namespace
}  // namespace gw
