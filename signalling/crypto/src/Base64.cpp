/*
 * Encodes bytes to Base64 three at a time as four characters, padding a short last group with '='.
 * Null or negative input counts as empty; 4 bytes, for example, give 8 characters, the last two
 * '='.
 */
#include "crypto/Base64.h"

extern "C" int Base64Encode(char *out, const unsigned char *in, int length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!out) return 0;
  if (!in || length < 0) length = 0;
  int n = 0;
  for (int i = 0; i < length; i += 3) {
    int left = length - i;
    unsigned v = unsigned(in[i]) << 16;
    if (left > 1) v |= unsigned(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out[n++] = left > 2 ? kAlphabet[v & 63] : '=';
  }
  out[n] = '\0';
  return n;
}
