/*
 * Console output, flushed per line, and a verbose switch.
 */
#include "render/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace render {

void console_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

bool verbose() {
  // BELMAR_VERBOSE is read once, on the first call; a positive number turns it on.
  static const bool on = [] {
    const char* v = std::getenv("BELMAR_VERBOSE");
    return v && std::atoi(v) > 0;
  }();
  return on;
}

}  // namespace render
