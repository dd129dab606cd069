#include "core/task.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "core/poll_set.h"

namespace gw {

Task::Task() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Task::~Task() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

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
  if (wake_fd_ < 0) return;
  // A worker that runs sees the flag before it next sleeps: no system call, no wake-up.
  if (wake_pending_.exchange(true) || !sleeping_.load()) return;
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and then a wake is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Task::wait_for(int fd, short events) {
  if (fd >= 0 && events != 0) fds_.push_back(pollfd{fd, events, 0});
}

void Task::thread_proc(Task* task) { task->loop(); }

void Task::loop() {
  int sleep_ms = 10;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(task_mutex_);
      if (stop_) return;
    }
    reset_waits();
    if (run(sleep_ms) != 0) return;
    if (sleep_ms > 0 || brief_.count() > 0) pause(sleep_ms, brief_);
  }
}

void Task::use_poll_set(PollSet& set) {
  if (wake_fd_ >= 0 && set.add_wake(wake_fd_)) poll_set_ = &set;
}

void Task::pause(int ms, std::chrono::microseconds brief) {
  sleeping_.store(true);
  if (wake_pending_.exchange(false)) {
    sleeping_.store(false);
    return;
  }
  const bool is_brief = brief.count() > 0;
  bool set_only = poll_set_ != nullptr && !is_brief;
  for (const pollfd& p : fds_) set_only = set_only && p.fd == poll_set_->fd();
  if (set_only) {
    poll_set_->wait(ms);
  } else {
    if (is_brief) fds_.clear();                   // the wake alone cuts it short
    fds_.push_back(pollfd{wake_fd_, POLLIN, 0});  // a negative fd is skipped by ppoll
    const std::chrono::nanoseconds limit = is_brief ? std::chrono::nanoseconds(brief) : std::chrono::milliseconds(ms);
    const timespec ts{static_cast<time_t>(limit.count() / 1000000000), static_cast<long>(limit.count() % 1000000000)};
    int r;
    do {
      r = ::ppoll(fds_.data(), fds_.size(), &ts, nullptr);
    } while (r < 0 && errno == EINTR);
    if (fds_.back().revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
  }
  sleeping_.store(false);
  // Cleared before the pass: work handed over from now on sets it again, and the next
  // pause sees it.
  wake_pending_.store(false);
}

}  // namespace gw
