// A worker thread that calls run() over and over with a pause chosen by run().
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace gw {

class Task {
 public:
  Task() = default;
  // Joins a still-running thread as a last resort; owners stop() a task before they
  // destroy it, because by the time this runs the derived part is already gone.
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts the worker thread. Throws std::system_error when no thread can be made.
  int open();
  // Sets the stop flag and joins the thread; harmless on a task never opened or stopped.
  void stop();
  // Cuts the current pause short, so that new work starts at once however long the pause
  // that the last pass chose.
  void wake();

 protected:
  // One pass of work. 0 keeps the loop going, anything else ends the thread. The pass
  // may change sleep_ms, which stays in force until a later pass changes it again.
  virtual int run(int& sleep_ms) = 0;

 private:
  void loop();
  static void thread_proc(Task* task);

  // Lock discipline: task_mutex_ guards only stop_; never held while run() executes.
  std::mutex task_mutex_;
  bool stop_ = true;
  std::unique_ptr<std::thread> thread_;
  // Lock discipline: wake_mutex_ guards woken_ only; it is a leaf.
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

}  // namespace gw
