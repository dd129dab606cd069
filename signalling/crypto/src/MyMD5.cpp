/*
 * Computes MD5 digests incrementally. Init sets the starting state, Update feeds bytes of any
 * length, and Final pads, appends the bit length and writes the 16-byte digest. Update keeps a
 * partial block in the context and passes each complete 64-byte block to Transform, which mixes it
 * into the four state words. The byte count lives only in ctx->bits, so the buffer's fill level is
 * derived from it rather than stored. Calls must go Init, any number of Updates, then Final; Final
 * zeroes the context, so hashing again needs a new Init.
 */
#include "crypto/MyMD5.h"

#include <cstring>

namespace {

// Per-step additive constants and rotations of RFC 1321.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The rotation amounts are all between 4 and 23, so the right shift by 32 - n in rotl never
// reaches 32.
const unsigned char kR[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                              14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                              4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void store_le32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

extern "C" {

void MyMD5_Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    const unsigned char *p = block + 4 * i;
    // Message words are read little-endian whatever the host's byte order.
    x[i] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each round visits the 16 message words in its own order; for i = 17, g = (85 + 1) & 15 =
      // 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t next = b + rotl(a + f + kT[i] + x[g], kR[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding the block's result to the incoming state, instead of replacing it, chains each block to
  // the ones before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MyMD5_Init(MyMD5_CTX *ctx) {
  if (!ctx) return;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bits = 0;
  std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void MyMD5_Update(MyMD5_CTX *ctx, const void *data, size_t length) {
  if (!ctx || (!data && length)) return;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  // The bytes already buffered are the total count mod 64. After 10 bytes, bits is 80 and used is
  // 10; a further 60 bytes then fill the buffer with 54, transform it, and leave 6 buffered.
  size_t used = size_t(ctx->bits >> 3) & 63;
  ctx->bits += uint64_t(length) << 3;
  if (used) {
    size_t take = 64 - used;
    if (length < take) {
      std::memcpy(ctx->buffer + used, in, length);
      return;
    }
    std::memcpy(ctx->buffer + used, in, take);
    MyMD5_Transform(ctx->state, ctx->buffer);
    in += take;
    length -= take;
  }
  for (; length >= 64; in += 64, length -= 64) MyMD5_Transform(ctx->state, in);
  if (length) std::memcpy(ctx->buffer, in, length);
}

void MyMD5_Final(MyMD5_CTX *ctx, unsigned char digest[16]) {
  if (!ctx || !digest) return;
  unsigned char length_le[8];
  // The length is captured before padding, because the padding Updates add to bits.
  for (int i = 0; i < 8; ++i) length_le[i] = static_cast<unsigned char>(ctx->bits >> (8 * i));
  // Pad with 0x80 and zeros to 56 bytes mod 64, then the original length in bits.
  static const unsigned char kPad[64] = {0x80};
  size_t used = size_t(ctx->bits >> 3) & 63;
  // The pad is 1 to 64 bytes and ends the data at 56 mod 64. With 60 bytes buffered it adds 60,
  // reaching 120, so one block is transformed and 56 bytes remain; the 8 length bytes then
  // complete the last block.
  MyMD5_Update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  MyMD5_Update(ctx, length_le, 8);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  // The context has held the password hash input: leave nothing of it behind.
  std::memset(ctx, 0, sizeof(*ctx));
}

}  // extern "C"
