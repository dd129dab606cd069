/*
 * Encodes UTF-16 units as UTF-8 one unit at a time, either measuring the whole text or writing as
 * many whole characters as fit.
 */
#include "utilities/Conversions.h"

namespace {

int utf8_len(uint16_t u) { return u < 0x80 ? 1 : u < 0x800 ? 2 : 3; }

}  // namespace

// Units are encoded one by one: surrogates are not paired, as the GBK range never needs them.
extern "C" int UnicodeToUTF8(const uint16_t *text, char *out, int size) {
  if (!text) return 0;
  int n = 0;
  if (!out || size <= 0) {
    for (const uint16_t *p = text; *p; ++p) n += utf8_len(*p);
    return n;
  }
  for (const uint16_t *p = text; *p; ++p) {
    uint16_t u = *p;
    int len = utf8_len(u);
    // A character that does not fit entirely stops the output, so no partial sequence is ever
    // written.
    if (len > size - n) break;
    auto *o = reinterpret_cast<unsigned char *>(out + n);
    if (len == 1) {
      o[0] = static_cast<unsigned char>(u);
    } else if (len == 2) {
      o[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
      o[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      // For 0x4E2D the three bytes are E4, B8 and AD.
      o[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
      o[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    n += len;
  }
  return n;
}
