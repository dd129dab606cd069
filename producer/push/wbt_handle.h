#pragma once
// A data channel handle owned by the producer: closed when it is reset or goes.
#include <utility>

#include "wbt/wbt.h"

namespace zrp::push {

class WbtHandle {
 public:
  WbtHandle() = default;
  ~WbtHandle() { reset(); }
  WbtHandle(WbtHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  WbtHandle& operator=(WbtHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  WbtHandle(const WbtHandle&) = delete;
  WbtHandle& operator=(const WbtHandle&) = delete;

  hWBT get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes the channel held, if any, and takes h.
  void reset(hWBT h = nullptr) {
    if (h_) WBT_Close(h_);
    h_ = h;
  }

 private:
  hWBT h_ = nullptr;
};

}  // namespace zrp::push
