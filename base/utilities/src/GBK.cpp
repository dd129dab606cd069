/*
 * Converts GBK text to UTF-16 and, through UnicodeToUTF8, to UTF-8: one walker splits bytes into
 * characters, and the caller's emit either counts or stores each one.
 */
#include "utilities/Conversions.h"

#include "gbk_table.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

uint16_t lookup(uint16_t code) {
  const uint16_t *end = kGbkCodes + kGbkCount;
  // kGbkCodes is ascending, so lower_bound lands on the code or where it would sit, and a miss
  // becomes '?'.
  const uint16_t *it = std::lower_bound(kGbkCodes, end, code);
  if (it == end || *it != code) return '?';
  return kGbkUnicode[it - kGbkCodes];
}

// Walks the text and hands each character to emit(unit); a lead byte right before the end of
// the text counts as one '?' and ends it.
template <typename Emit>
void walk(const unsigned char *p, Emit emit) {
  while (*p) {
    if (*p < 0x80) {
      if (!emit(uint16_t(*p))) return;
      ++p;
    } else if (p[1] == 0) {
      emit(uint16_t('?'));
      return;
    } else {
      if (!emit(lookup(uint16_t((p[0] << 8) | p[1])))) return;
      p += 2;
    }
  }
}

int count_chars(const unsigned char *p) {
  int n = 0;
  walk(p, [&](uint16_t) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace

extern "C" {

int GBKToUnicode(const char *gbk, uint16_t *out, int capacity) {
  if (!gbk) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(gbk);
  if (!out || capacity <= 0) return count_chars(p);
  int n = 0;
  walk(p, [&](uint16_t unit) {
    if (n >= capacity) return false;
    out[n++] = unit;
    return true;
  });
  return n;
}

int GBKToUTF8(const char *gbk, char *out, int size) {
  if (out && size < 1) return 0;
  if (!gbk) {
    if (out) out[0] = '\0';
    return 0;
  }
  int chars = GBKToUnicode(gbk, nullptr, 0);
  // This holds one unit more than counted, for the 0 that ends the text for UnicodeToUTF8. With
  // chars 0 the next call only counts, and units[0] = 0 still makes an empty text.
  std::unique_ptr<uint16_t[]> units(new (std::nothrow) uint16_t[size_t(chars) + 1]);
  if (!units) return 0;
  GBKToUnicode(gbk, units.get(), chars);
  units[chars] = 0;
  if (!out) return UnicodeToUTF8(units.get(), nullptr, 0);
  // Passing size - 1 keeps a byte for the NUL, so size 1 writes nothing but the NUL.
  int n = size > 1 ? UnicodeToUTF8(units.get(), out, size - 1) : 0;
  out[n] = '\0';
  return n;
}

}  // extern "C"
