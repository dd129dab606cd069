#include "core/task.h"

#include <chrono>
#include <mutex>

namespace gw {

Task::~Task() { stop(); }

int Task::open() {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    stop_ = false;
  }
  // std::thread throws std::system_error (resource_unavailable_try_again) itself.
  thread_ = std::make_unique<std::thread>(&Task::thread_proc, this);
  return 0;
}

void Task::stop() {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    stop_ = true;
  }
  wake();
  if (thread_ && thread_->joinable()) thread_->join();
}

void Task::wake() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void Task::thread_proc(Task* task) { task->loop(); }

void Task::loop() {
  int sleep_ms = 10;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(task_mutex_);
      if (stop_) return;
    }
    if (run(sleep_ms) != 0) return;
    std::unique_lock<std::mutex> lock(wake_mutex_);
    if (sleep_ms > 0) {
      wake_cv_.wait_for(lock, std::chrono::milliseconds(sleep_ms), [this] { return woken_; });
    }
    woken_ = false;
  }
}

}  // namespace gw
