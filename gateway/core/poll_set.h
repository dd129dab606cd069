// The sockets of many objects watched at once by one kernel set (epoll), so that a worker
// with hundreds of idle objects pays for the sockets that are ready, not for every socket on
// every wake-up. The worker names the set's own descriptor in its pause (Task::wait_for
// with POLLIN); after the pause, collect() lists the sockets that are ready.
//
// Not thread-safe: the worker thread that owns it is the only one to call it.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace gw {

class PollSet {
 public:
  // What one object has registered: kept by the object's owner and handed back on every
  // call, so that a call changes the kernel's set only when the object's wait changed.
  struct Entry {
    int fd = -1;
    short events = 0;  // POLLIN, POLLOUT
  };

  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // The descriptor that becomes readable when a watched socket is ready; -1 when no set
  // could be made (then watch() does nothing and collect() finds nothing).
  int fd() const { return epoll_fd_; }
  // Makes the set watch `fd` for `events` in place of what `entry` had; -1 or no events
  // stops watching. A socket closed while watched leaves the set by itself. False when the
  // set cannot watch it (the caller then polls the socket itself). The entry must stay at
  // its address while it watches anything.
  bool watch(Entry& entry, int fd, short events);
  void forget(Entry& entry) { watch(entry, -1, 0); }
  // The sockets ready (any of their events, errors and hang-ups included), sorted: those
  // the last wait() found, or, without one since the last call, those ready now; never
  // waits.
  void collect(std::vector<int>& ready);
  // The owner's wake-up eventfd, watched edge-triggered: each write ends a wait() once, and
  // it is never read. False when the set cannot watch it.
  bool add_wake(int fd);
  // Sleeps up to `ms` until a watched socket is ready or the wake fd is written; the ready
  // sockets are kept for the next collect().
  void wait(int ms);

 private:
  // One epoll_wait of up to `ms` into ready_, the wake fd left out.
  void take_events(int ms);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<int> ready_;
  bool waited_ = false;  // ready_ holds what the last wait() found
  // Which entry registered each socket number: a number closed and reused by another
  // object's socket is never taken out of the set by the entry that had it before.
  std::unordered_map<int, const Entry*> owners_;
  std::vector<epoll_event> events_;
};

}  // namespace gw
