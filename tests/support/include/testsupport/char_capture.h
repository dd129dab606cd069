// The console's characters caught for a test: the logger's character hook takes a plain
// function, so the catch is one per program, guarded by its own lock (the hook runs on
// whichever thread writes).
#pragma once

#include <mutex>
#include <string>

namespace testsupport {

namespace detail {
struct Caught {
  std::mutex mutex;
  std::string text;
};
inline Caught& caught() {
  static Caught c;
  return c;
}
}  // namespace detail

// The hook: keeps `c`.
inline void catch_char(char c) {
  std::lock_guard<std::mutex> lock(detail::caught().mutex);
  detail::caught().text.push_back(c);
}

// Everything caught since the last call.
inline std::string take_caught() {
  std::lock_guard<std::mutex> lock(detail::caught().mutex);
  std::string s;
  s.swap(detail::caught().text);
  return s;
}

}  // namespace testsupport
