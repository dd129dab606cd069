#include "session/response_slot.h"

namespace gw {

bool ResponseSlot::deliver(int error, PlatformRequest& request, int kind) {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return depth_ == 0 || deliverer_ == self; });
    if (!open_ || !sink_) return false;
    ++depth_;
    deliverer_ = self;
  }
  sink_->on_response(error, request, kind);
  // The sink may be gone by now (destroyed from inside its own call): only the slot is
  // touched from here on.
  std::lock_guard<std::mutex> lock(mutex_);
  if (--depth_ == 0) {
    deliverer_ = std::thread::id();
    idle_.notify_all();
  }
  return true;
}

void ResponseSlot::cancel() {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  idle_.wait(lock, [&] { return depth_ == 0 || deliverer_ == self; });
}

bool ResponseSlot::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace gw
