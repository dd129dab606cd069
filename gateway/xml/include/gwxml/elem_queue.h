#pragma once
#include <cstdint>

class ElemQueue;

// One link of an intrusive queue; `object` is whatever holds the link.
class OSQueueElem {
 public:
  explicit OSQueueElem(void* object = nullptr) : object_(object) {}
  virtual ~OSQueueElem() = default;
  OSQueueElem(const OSQueueElem&) = delete;
  OSQueueElem& operator=(const OSQueueElem&) = delete;

  void* object() const { return object_; }
  ElemQueue* queue() const { return queue_; }
  OSQueueElem* next() const { return next_; }
  OSQueueElem* prev() const { return prev_; }

 private:
  friend class ElemQueue;
  OSQueueElem* next_ = nullptr;
  OSQueueElem* prev_ = nullptr;
  ElemQueue* queue_ = nullptr;
  void* object_;
};

// Counted, circular, doubly linked queue with a sentinel. The oldest element sits right
// after the sentinel, so walking from the sentinel's next keeps insertion order.
class ElemQueue {
 public:
  ElemQueue();
  ~ElemQueue() = default;
  ElemQueue(const ElemQueue&) = delete;
  ElemQueue& operator=(const ElemQueue&) = delete;

  // Appends at the newest end; an element already in this queue stays where it is.
  // An element in another queue is taken out of it first.
  void enqueue(OSQueueElem* elem);
  // Takes the oldest element out (null when empty).
  OSQueueElem* dequeue();
  // Unlinks the element only when it is in this queue.
  void remove(OSQueueElem* elem);

  uint32_t length() const { return length_; }
  OSQueueElem* oldest() const { return length_ ? sentinel_.next_ : nullptr; }
  // The element after `elem` towards the newest end, null at the end.
  OSQueueElem* after(const OSQueueElem* elem) const { return elem->next_ == &sentinel_ ? nullptr : elem->next_; }

 private:
  OSQueueElem sentinel_;
  uint32_t length_ = 0;
};

// Walks a queue from the oldest element to the newest.
class ElemQueueIter {
 public:
  explicit ElemQueueIter(const ElemQueue& q) : queue_(&q), cur_(q.oldest()) {}
  bool done() const { return cur_ == nullptr; }
  OSQueueElem* current() const { return cur_; }
  void next() {
    if (cur_) cur_ = queue_->after(cur_);
  }

 private:
  const ElemQueue* queue_;
  OSQueueElem* cur_;
};

// Range-for over the objects held in a queue: for (XmlElement* c : e->children()) ...
template <class T>
class QueueRange {
 public:
  class iterator {
   public:
    iterator(const ElemQueue* q, OSQueueElem* e) : q_(q), e_(e) {}
    T* operator*() const { return static_cast<T*>(e_->object()); }
    iterator& operator++() {
      e_ = q_->after(e_);
      return *this;
    }
    bool operator!=(const iterator& o) const { return e_ != o.e_; }

   private:
    const ElemQueue* q_;
    OSQueueElem* e_;
  };
  explicit QueueRange(const ElemQueue& q) : q_(&q) {}
  iterator begin() const { return iterator(q_, q_->oldest()); }
  iterator end() const { return iterator(q_, nullptr); }

 private:
  const ElemQueue* q_;
};
