/*
 * Reads fields from a caller's buffer in the same layout MiniBSC writes. Each step checks the
 * bytes left first and moves pos only when the whole step fits.
 */
#include "utilities/MiniBS.h"

#include <cstring>

namespace {

// The step fits when used + n <= size; a null reader has nothing to read.
bool fits(const MiniBSP *r, int n) { return r && n >= 0 && n <= r->size - int(r->pos - r->start); }

}  // namespace

extern "C" {

void MiniBSP_Init(MiniBSP *r, const void *buffer, int size, int big_endian) {
  if (!r) return;
  std::memset(r, 0, sizeof(*r));
  r->start = static_cast<const unsigned char *>(buffer);
  r->pos = r->start;
  r->size = (buffer && size > 0) ? size : 0;
  r->big_endian = big_endian;
}

int MiniBSP_GetU8(MiniBSP *r, uint8_t *out) {
  if (!fits(r, 1)) return 0;
  if (out) *out = r->pos[0];
  r->pos += 1;
  return 1;
}

int MiniBSP_GetU16(MiniBSP *r, uint16_t *out) {
  if (!fits(r, 2)) return 0;
  // A null out still consumes the two bytes.
  if (out) {
    *out = r->big_endian ? uint16_t((r->pos[0] << 8) | r->pos[1]) : uint16_t(r->pos[0] | (r->pos[1] << 8));
  }
  r->pos += 2;
  return 1;
}

int MiniBSP_Skip(MiniBSP *r, int n) {
  if (!fits(r, n)) return 0;
  if (n > 0) r->pos += n;
  return 1;
}

int MiniBSP_Align4(MiniBSP *r) {
  if (!r) return 0;
  // This uses the same padding as MiniBSC_Align4, so a reader stays in step with a writer that
  // aligned. At a multiple of 4 it skips 0 bytes and succeeds.
  return MiniBSP_Skip(r, (4 - int(r->pos - r->start) % 4) % 4);
}

const unsigned char *MiniBSP_GetPos(MiniBSP *r) { return r ? r->pos : nullptr; }

}  // extern "C"
