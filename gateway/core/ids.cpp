/*
 * Fills 16 bytes from getrandom, reading on after interruptions and short reads, then writes each
 * byte as two lower-case hex digits, high nibble first.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace gw {

std::string make_id() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any failure other than an interruption gives the empty text.
      return std::string();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

}  // namespace gw
