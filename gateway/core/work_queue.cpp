#include "core/work_queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace gw {

WorkQueue::~WorkQueue() { stop(); }

bool WorkQueue::post(std::function<void()>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    if (!started_) {
      try {
        thread_ = std::thread(&WorkQueue::loop, this);
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkQueue::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WorkQueue::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

void WorkQueue::loop() {
  if (nice_ != 0) {
    // Linux keeps a niceness per thread; refused (a limit of the system's), the jobs run as
    // the other threads do.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), now + nice_);
  }
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    job = nullptr;  // what it held goes before the count says it is done
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
  }
}

}  // namespace gw
