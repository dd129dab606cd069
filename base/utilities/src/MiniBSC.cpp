/*
 * Writes integers and raw bytes into a caller's buffer in the writer's byte order. Each step asks
 * fits first, so a refused step leaves pos and the buffer untouched, and pos - start stays the
 * length written.
 */
#include "utilities/MiniBS.h"

#include <cstring>

namespace {

// The step fits when used + n <= size; written so that nothing can overflow.
bool fits(const MiniBSC *w, int n) { return w && n >= 0 && n <= w->size - int(w->pos - w->start); }

// Writes the low `bytes` bytes of v in the given order.
int put(MiniBSC *w, uint32_t v, int bytes, bool big_endian) {
  if (!fits(w, bytes)) return 0;
  for (int i = 0; i < bytes; ++i) {
    // Big-endian writes the top byte first: 0x1234 as two bytes gives 12 34, and little-endian
    // gives 34 12.
    int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    w->pos[i] = static_cast<unsigned char>(v >> shift);
  }
  w->pos += bytes;
  return 1;
}

}  // namespace

extern "C" {

void MiniBSC_Init(MiniBSC *w, int big_endian, void *buffer, int size) {
  if (!w) return;
  std::memset(w, 0, sizeof(*w));
  w->start = static_cast<unsigned char *>(buffer);
  w->pos = w->start;
  w->size = (buffer && size > 0) ? size : 0;
  w->big_endian = big_endian;
}

// One byte has no order, so the writer's setting is not read.
int MiniBSC_AddU8(MiniBSC *w, uint8_t v) { return put(w, v, 1, false); }

int MiniBSC_AddU16(MiniBSC *w, uint16_t v) { return w ? put(w, v, 2, w->big_endian != 0) : 0; }

int MiniBSC_AddI16(MiniBSC *w, int16_t v) { return MiniBSC_AddU16(w, static_cast<uint16_t>(v)); }

int MiniBSC_AddU32(MiniBSC *w, uint32_t v) { return w ? put(w, v, 4, w->big_endian != 0) : 0; }

int MiniBSC_AddI32(MiniBSC *w, int32_t v) { return MiniBSC_AddU32(w, static_cast<uint32_t>(v)); }

int MiniBSC_AddU32LE(MiniBSC *w, uint32_t v) { return put(w, v, 4, false); }

int MiniBSC_AddBuffer(MiniBSC *w, const void *data, int length) {
  if (!fits(w, length) || (!data && length > 0)) return 0;
  if (length > 0) {
    std::memcpy(w->pos, data, size_t(length));
    w->pos += length;
  }
  return 1;
}

int MiniBSC_Align4(MiniBSC *w) {
  if (!w) return 0;
  // These are the bytes needed to reach a multiple of 4 from start. At 6 written, (4 - 2) % 4 = 2;
  // at 8 written, (4 - 0) % 4 = 0.
  int pad = (4 - int(w->pos - w->start) % 4) % 4;
  if (!fits(w, pad)) return 0;
  if (pad > 0) {
    std::memset(w->pos, 0, size_t(pad));
    w->pos += pad;
  }
  return 1;
}

int MiniBSC_GetLength(MiniBSC *w) { return w ? int(w->pos - w->start) : 0; }

}  // extern "C"
