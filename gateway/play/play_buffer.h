// A pooled block of media bytes that a play fills and the HTTP thread sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gwi420/i420_planes.h"
#include "core/memory_budget.h"

namespace gw {

struct PlayBuffer {
  // A play's pooled buffers have this size. A picture that does not fit gets a buffer of
  // its own size, which goes back to the heap once sent rather than into the pool.
  static constexpr std::size_t kInitialCapacity = 0x80000;  // 512 KiB

  PlayBuffer() = default;
  explicit PlayBuffer(std::size_t capacity) : data(capacity) {}
  ~PlayBuffer() { uncount(); }
  PlayBuffer(const PlayBuffer&) = delete;
  PlayBuffer& operator=(const PlayBuffer&) = delete;

  // Counts what the buffer keeps toward its requester's `account` from now until it is
  // destroyed; called again after `data` was replaced, it counts the new capacity instead.
  // The buffer keeps the account alive: a buffer being sent may outlive its play.
  void count_in(const std::shared_ptr<MemoryBudget::Account>& account) {
    uncount();
    account_ = account;
    counted_ = bytes();
    account_->add(counted_);
  }
  void uncount() {
    if (account_) account_->release(counted_);
    account_.reset();
    counted_ = 0;
  }

  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kInitialCapacity);  // capacity
  std::size_t length = 0;                                                        // valid bytes at the front of `data`
  // Where a stream connection may begin: the bytes start with a key picture (or with the
  // stream's own header, which then is stream_start too).
  bool key = false;
  bool stream_start = false;

  // A decoded picture sent from the decoder's own planes, without a copy: `data` holds
  // its YuvFrameHeader (`length` bytes), and the picture's rows follow it on the wire
  // (held_bytes of them, packed I420 of width x height). The hold keeps the planes valid
  // until the buffer goes back to its play or is destroyed, either of which releases it;
  // back in the play it is kept for a later held picture's head, not in the buffer pool.
  HeldPicture held;
  I420Planes planes;
  int width = 0;
  int height = 0;
  std::size_t held_bytes = 0;

  // What the buffer keeps in memory, the held picture included.
  std::size_t bytes() const { return data.size() + held_bytes; }

 private:
  std::shared_ptr<MemoryBudget::Account> account_;
  std::size_t counted_ = 0;
};

}  // namespace gw
