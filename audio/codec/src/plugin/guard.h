// Every call into a plug-in runs under this guard: a C++ exception that leaves the
// plug-in becomes a result code. A crash inside a plug-in still ends the process.
#pragma once

#include <utility>

namespace audiocodec::plugin {

template <typename F>
int guarded(F&& call, int on_throw) {
  try {
    return std::forward<F>(call)();
  } catch (...) {
    return on_throw;
  }
}

template <typename F>
void guarded_void(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (...) {
  }
}

}  // namespace audiocodec::plugin
