// One thread of its own for work too costly for the threads that serve every page (a huge
// platform answer turned into JSON): jobs run in the order they were posted, one at a
// time, beside the HTTP, session and play threads instead of in their passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace gw {

class WorkQueue {
 public:
  // `nice`: added to the thread's scheduling niceness, so that its jobs take the CPU the
  // threads serving the pages leave (0: as they do).
  explicit WorkQueue(int nice = 0) : nice_(nice) {}
  // Stops the thread; jobs not yet run are dropped unrun.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread: `job` will run on the queue's thread, started on first use: true. False,
  // with `job` left to the caller, after stop() or when no thread could be made.
  bool post(std::function<void()>& job);
  // Joins the thread after the job in progress; later posts are dropped.
  void stop();
  // Jobs run so far (any thread).
  std::uint64_t done() const;

 private:
  void loop();

  // Lock discipline: mutex_ guards jobs_, stopping_, started_ and done_; a leaf, never held
  // while a job runs.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool started_ = false;
  std::uint64_t done_ = 0;
  const int nice_;
  std::thread thread_;
};

}  // namespace gw
