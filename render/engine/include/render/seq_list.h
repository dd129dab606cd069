// The frame queue of a render instance: a FIFO of frames copied at the pump, each freed
// after use. Not locked: the instance guards each queue with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace render {

class QueuedFrame {
 public:
  QueuedFrame() = default;
  QueuedFrame(std::unique_ptr<std::uint8_t[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // The timestamp of the frame's media head (offset 4); frames are queued only once
  // they are known to hold their head.
  std::uint32_t timestamp() const;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

class SeqList {
 public:
  // Appends a copy of the frame; false when there is no memory for it.
  bool push_copy(const std::uint8_t* data, std::size_t size);
  // Takes the oldest frame out; false when the list is empty.
  bool pop(QueuedFrame& out);
  // The oldest frame, or null.
  const QueuedFrame* front() const { return frames_.empty() ? nullptr : &frames_.front(); }
  std::size_t count() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  void clear() { frames_.clear(); }

 private:
  std::deque<QueuedFrame> frames_;
};

}  // namespace render
