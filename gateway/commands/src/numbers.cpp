/*
 * Parses a whole string as a signed decimal int, with at most one leading sign. Empty text, a sign
 * with no digits, trailing characters or a value outside int range all fail, and value is left
 * untouched on failure.
 */
#include <climits>

#include "gwcommands/readers.h"

namespace gw {

bool parse_strict_int(const char* text, int& value) {
  if (!text) return false;
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  // Accumulate negatively so INT_MIN is reachable without overflow.
  long long acc = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    acc = acc * 10 - (*p - '0');
    // For example, "-2147483648" ends at acc == INT_MIN and passes, while "2147483648" reaches the
    // same acc but then fails the INT_MAX check.
    if (acc < static_cast<long long>(INT_MIN)) return false;
  }
  if (*p != '\0') return false;
  if (!negative) {
    if (-acc > INT_MAX) return false;
    acc = -acc;
  }
  value = static_cast<int>(acc);
  return true;
}

}  // namespace gw
