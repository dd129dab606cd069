// Width-named big-endian field helpers: headers are written and read field by field.
#pragma once

#include <atomic>
#include <cstdint>

namespace nkpkt {

// The value is cut to its low 8 bits.
inline void put_u8(uint8_t* p, unsigned v) { p[0] = static_cast<uint8_t>(v); }
// Most significant byte first: put_be16(p, 0x1234) writes 0x12, then 0x34. Bits above 16 are
// dropped.
inline void put_be16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before shifting, so a first byte above 0x7F never shifts into
// an int sign bit.
inline uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Declared printf-like so the compiler checks the format arguments at each call.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nkpkt
