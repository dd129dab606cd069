#include "frame_queue.h"

namespace sorvel {

int FrameQueue::push(std::unique_ptr<FrameNode> node) {
  node->next.reset();
  FrameNode* raw = node.get();
  if (tail_)
    tail_->next = std::move(node);
  else
    head_ = std::move(node);
  tail_ = raw;
  return ++count_;
}

std::unique_ptr<FrameNode> FrameQueue::pop() {
  if (!head_) return nullptr;
  std::unique_ptr<FrameNode> node = std::move(head_);
  head_ = std::move(node->next);
  if (!head_) tail_ = nullptr;
  --count_;
  return node;
}

void FrameQueue::clear() {
  // One node at a time: a long chain of owners would otherwise be freed recursively.
  while (pop()) {
  }
}

}  // namespace sorvel
