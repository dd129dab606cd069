/*
 * Writes each byte as two upper-case hex digits and ends with a NUL; a null input gives an empty
 * string.
 */
#include "crypto/HexString.h"

extern "C" char *BinToHexString(const unsigned char *in, char *out, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!out) return out;
  int n = 0;
  for (int i = 0; in && i < length; ++i) {
    out[n++] = kDigits[in[i] >> 4];
    out[n++] = kDigits[in[i] & 15];
  }
  out[n] = '\0';
  return out;
}
