// Reading numbers and texts that come from the network or from the application's store.
#include "values.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zrp {

bool strictInt(const char* text, long min, long max, long* out) {
  if (!text) return false;
  // The first character after an optional '-' must be a digit. This refuses "", "-", "+5" and "
  // 5", which strtol would accept or read as 0.
  const char* p = text[0] == '-' ? text + 1 : text;
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < min || v > max) return false;
  if (out) *out = v;
  return true;
}

bool oneLine(const char* text) { return text && !std::strpbrk(text, "\r\n"); }

int leadingInt(const std::string& text) {
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // Numbers outside ±0x7FFFFFFF, and strtol overflow, give 0 rather than a wrapped int. "12abc"
  // gives 12 and " +7" gives 7.
  if (errno == ERANGE || v > 0x7FFFFFFF || v < -0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

}  // namespace zrp
