// A worker thread that calls run() over and over with a pause chosen by run(). The pause
// ends early when another thread calls wake(), or when one of the sockets the pass named
// with wait_for() becomes ready, so a worker can sleep long and still start on new work
// the moment it arrives.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gw {

class PollSet;

class Task {
 public:
  Task();
  // Joins a still-running thread as a last resort; owners stop() a task before they
  // destroy it, because by the time this runs the derived part is already gone.
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts the worker thread. Throws std::system_error when no thread can be made.
  int open();
  // Sets the stop flag and joins the thread; harmless on a task never opened or stopped.
  void stop();
  // Any thread: cuts the current (or the next) pause short, so that new work starts at
  // once however long the pause that the last pass chose. Several wakes before the pause
  // ends make one early pass.
  virtual void wake();
  // What the last pass asked of its pause with pause_briefly(); zero for none. On the
  // worker thread, or in tests that call run() without it.
  std::chrono::microseconds brief_pause() const { return brief_; }

 protected:
  // One pass of work. 0 keeps the loop going, anything else ends the thread. The pass
  // may change sleep_ms, which stays in force until a later pass changes it again.
  virtual int run(int& sleep_ms) = 0;
  // Called by run(): the pause after this pass also ends once `fd` is ready for `events`
  // (POLLIN, POLLOUT). The loop empties the list before every pass; a run() that tests
  // call without the thread empties it itself first (reset_waits).
  void wait_for(int fd, short events);
  void reset_waits() {
    fds_.clear();
    brief_ = std::chrono::microseconds::zero();
  }
  // Called by run(): the pause after this pass lasts `d` and only a wake ends it sooner, not
  // the sockets the pass named. A pass that found its sockets streaming lets their data
  // gather: asleep on a socket that a peer fills as fast as it can, the worker would be woken
  // for every packet (and, over loopback, the peer's own send would pay for each wake-up).
  void pause_briefly(std::chrono::microseconds d) { brief_ = d; }
  // Once, before open(): a pass that names no socket but the set's own fd pauses in the
  // set's wait, which also takes the wake-ups, so that one call sleeps and reports the
  // ready sockets (PollSet::collect hands them to the next pass). The set must outlive the
  // thread.
  void use_poll_set(PollSet& set);

 private:
  void loop();
  void pause(int ms, std::chrono::microseconds brief);
  static void thread_proc(Task* task);

  // Lock discipline: task_mutex_ guards only stop_; never held while run() executes.
  std::mutex task_mutex_;
  bool stop_ = true;
  std::unique_ptr<std::thread> thread_;
  // An eventfd: wake() adds to it from any thread while the worker sleeps; the pause polls
  // it beside the pass's sockets and empties it (in a poll set it is edge-triggered and
  // never read). -1 when none could be made (pauses then end on time only).
  int wake_fd_ = -1;
  // One write per sleep: wake() sets wake_pending_ and writes only when the worker has
  // said that it sleeps; the worker says so before it looks at wake_pending_ a last time,
  // so a wake is either seen by that look or written (both sequentially consistent).
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> sleeping_{false};
  PollSet* poll_set_ = nullptr;
  // The worker thread's own: filled by run(), read by the pause after it.
  std::vector<pollfd> fds_;
  std::chrono::microseconds brief_{0};
};

}  // namespace gw
