// The start-up count of a library whose flat interface has Startup and Cleanup calls: the
// first start-up starts the library, every further one only counts, and the clean-up that
// ends the count stops it.
//
// Lock discipline: one lock per count, held while `first` and `last` run, so that a second
// starter waits until the first has finished. They may start or stop the libraries below
// and print; they never call back into this library's start-up or clean-up.
#pragma once

#include <mutex>

namespace lifetime {

class StartCount {
 public:
  // Not started: runs first(), and counts the start-up when it returns 0 (its result
  // comes back either way). Started: runs already() and counts; 0.
  template <class First, class Already>
  int start(First&& first, Already&& already) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_ > 0) {
      ++count_;
      already();
      return 0;
    }
    const int result = first();
    if (result == 0) ++count_;
    return result;
  }
  template <class First>
  int start(First&& first) {
    return start(first, [] {});
  }

  // Counts one clean-up; runs last() when it ends the count. The start-ups still counted
  // (0 when it ended the count, or when nothing was started).
  template <class Last>
  int stop(Last&& last) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (count_ <= 0) return 0;
    if (--count_ > 0) return count_;
    last();
    return 0;
  }

  bool started() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_ > 0;
  }
  int count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
};

// The one count of the library that `Library` names: a tag type of the library's own (in
// an unnamed namespace), so that libraries linked into one program never share a count.
// Never destroyed: a program may end without its clean-up while its threads still run.
template <class Library>
StartCount& count_of() {
  static StartCount* const count = new StartCount;
  return *count;
}

}  // namespace lifetime
