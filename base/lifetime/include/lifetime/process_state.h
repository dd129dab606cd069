// The one state object of a library whose flat interface has no handle: the library's own,
// made on first use and never destroyed (a thread or a static destructor may still call in
// while the process ends), or one a test put in place so that it starts from a first state.
//
// Each library holds one ProcessState in an unnamed namespace (constinit, so that it is
// ready before any static constructor calls in) and keeps its own accessor names around it.
//
// When a swap is allowed: only while nothing uses the library, i.e. no thread of its own
// runs, nothing it opened is still open, and no other thread calls in. The swap itself is
// atomic, but a call in flight keeps the object it started with, so swapping under a
// running library would split its state in two. The one put in place stays the caller's:
// it is never destroyed here, and must outlive its use.
#pragma once

#include <atomic>
#include <mutex>

namespace lifetime {

template <class T>
class ProcessState {
 public:
  constexpr ProcessState() = default;
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  T& get() {
    if (T* fresh = current_.load(std::memory_order_acquire)) return *fresh;
    std::call_once(made_, [this] { own_ = new T; });
    return *own_;
  }

  // Puts `fresh` in place (nullptr: the library's own again), under the rule above.
  void use(T* fresh) { current_.store(fresh, std::memory_order_release); }

 private:
  std::atomic<T*> current_{nullptr};
  std::once_flag made_;
  T* own_ = nullptr;  // written once under made_
};

}  // namespace lifetime
