/*
 * Prints a printf-formatted line to stdout and flushes at once, so each line appears immediately.
 */
#include "diag.h"

#include <cstdarg>
#include <cstdio>

namespace audiocodec {

void diag_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace audiocodec
