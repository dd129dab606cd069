// Diagnostics of the render library: text lines on the process console (standard output),
// each ending in "\r\n" like the library's other lines. Lines printed for every frame are
// printed only when the environment variable BELMAR_VERBOSE is set to a number above 0,
// read once; they are off by default.
#pragma once

#include <chrono>
#include <cstdint>

namespace render {

void console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool verbose();

// The millisecond tick of the pacing (the monotonic clock, wrapping at 32 bits).
inline std::uint32_t tick_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace render
