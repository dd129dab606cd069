/*
 * Links elements around a sentinel that points at itself when empty, so splicing never meets a
 * null; each element's queue_ records its membership, which enqueue and remove check first.
 */
#include "gwxml/elem_queue.h"

ElemQueue::ElemQueue() {
  sentinel_.next_ = &sentinel_;
  sentinel_.prev_ = &sentinel_;
}

void ElemQueue::enqueue(OSQueueElem* elem) {
  if (elem == nullptr || elem->queue_ == this) return;
  if (elem->queue_ != nullptr) elem->queue_->remove(elem);
  elem->prev_ = sentinel_.prev_;
  elem->next_ = &sentinel_;
  sentinel_.prev_->next_ = elem;
  sentinel_.prev_ = elem;
  elem->queue_ = this;
  ++length_;
}

OSQueueElem* ElemQueue::dequeue() {
  if (length_ == 0) return nullptr;
  OSQueueElem* elem = sentinel_.next_;
  remove(elem);
  return elem;
}

void ElemQueue::remove(OSQueueElem* elem) {
  if (elem == nullptr || elem->queue_ != this) return;
  elem->prev_->next_ = elem->next_;
  elem->next_->prev_ = elem->prev_;
  // Clearing the links and the owner marks the element free, so a second remove does nothing.
  elem->next_ = elem->prev_ = nullptr;
  elem->queue_ = nullptr;
  --length_;
}
