// The frame queue between an instance's capture thread and its reader: a FIFO of fixed
// nodes, each one encoded frame of at most 2048 bytes or a silence marker (length 0).
// Not locked itself: the instance guards it (instance.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace sorvel {

inline constexpr int kMaxQueued = 20;
inline constexpr int kMaxFrameBytes = 2048;

struct FrameNode {
  std::unique_ptr<FrameNode> next;
  std::array<std::uint8_t, kMaxFrameBytes> data;
  int length = 0;  // 0: a silence frame
};

class FrameQueue {
 public:
  FrameQueue() = default;
  ~FrameQueue() { clear(); }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Appends at the tail; the new count.
  int push(std::unique_ptr<FrameNode> node);
  // The oldest node, or null when empty.
  std::unique_ptr<FrameNode> pop();
  int count() const { return count_; }
  void clear();

 private:
  std::unique_ptr<FrameNode> head_;
  FrameNode* tail_ = nullptr;
  int count_ = 0;
};

}  // namespace sorvel
