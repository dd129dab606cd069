/*
 * Implements DES on single 8-byte blocks with precomputed tables. MyDES_Init builds per-nibble
 * lookups for the initial and final permutations and merges each S-box with the P permutation into
 * sp. MyDES_SetKey then fills the 16 round keys as eight 6-bit groups, and both must run before
 * any block is processed. crypt_block permutes the block, runs 16 Feistel rounds using those
 * subkeys forwards or backwards, and applies the final permutation. The context is only read while
 * processing blocks, so one keyed context can serve repeated calls.
 */
#include "crypto/MyDES.h"

#include <cstring>

#include "media/bytes.h"

// The standard DES tables (FIPS 46-3). Bit numbers count from 1 at the most significant bit.
namespace {

const unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                               14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                               27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

const unsigned char kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                               62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                               51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Bit n (1 = most significant) of a value of the given width.
inline unsigned bit_of(uint64_t v, int width, int n) { return unsigned(v >> (width - n)) & 1u; }

// Per-nibble lookup for a 64-bit permutation: out bit j takes in bit table[j-1].
void build_perm64(uint64_t tab[16][16], const unsigned char table[64]) {
  // A bit permutation maps an OR of bits to the OR of their images, so the full result is the OR
  // of 16 lookups, one per nibble position; pos 0 holds bits 1 to 4.
  for (int pos = 0; pos < 16; ++pos) {
    for (int v = 0; v < 16; ++v) {
      uint64_t in = uint64_t(v) << (60 - 4 * pos);
      uint64_t out = 0;
      for (int j = 1; j <= 64; ++j) {
        if (bit_of(in, 64, table[j - 1])) out |= uint64_t(1) << (64 - j);
      }
      tab[pos][v] = out;
    }
  }
}

uint64_t permute64(const uint64_t tab[16][16], uint64_t in) {
  uint64_t out = 0;
  for (int pos = 0; pos < 16; ++pos) out |= tab[pos][(in >> (60 - 4 * pos)) & 0xF];
  return out;
}

// The cipher function f(R, K): expansion E, key mixing, S-boxes and P (the last two merged
// into the sp tables).
uint32_t feistel(const MyDES_CTX *ctx, uint32_t r, const unsigned char k[8]) {
  // E takes the 6-bit groups starting at bits 32, 4, 8, ... of R, wrapping around; in a
  // 34-bit sequence b32 b1 .. b32 b1 group g starts at position 4g.
  uint64_t seq = (uint64_t(r & 1u) << 33) | (uint64_t(r) << 1) | (r >> 31);
  uint32_t out = 0;
  for (int g = 0; g < 8; ++g) {
    // A shift of 28 - 4g picks group g from the 34-bit seq: g = 0 gives R bits 32, 1, 2, 3, 4, 5
    // and g = 7 gives bits 28 to 32 and then 1, as E lists them. The 6-bit subkey group is XORed
    // in and indexes sp directly.
    unsigned e = unsigned(seq >> (28 - 4 * g)) & 0x3F;
    out |= ctx->sp[g][e ^ k[g]];
  }
  return out;
}

void crypt_block(const MyDES_CTX *ctx, unsigned char block[8], bool decrypt) {
  uint64_t v = permute64(ctx->ip, media::bytes::get_be64(block));
  uint32_t l = uint32_t(v >> 32);
  uint32_t r = uint32_t(v);
  for (int round = 0; round < 16; ++round) {
    // Decryption runs the same rounds with the subkeys in reverse order, K16 first.
    const unsigned char *k = ctx->subkey[decrypt ? 15 - round : round];
    // Feistel step: the new R is L XOR f(R, K), and the new L is the old R.
    uint32_t next = l ^ feistel(ctx, r, k);
    l = r;
    r = next;
  }
  // The halves are not swapped after the last round: the pre-output is R16 L16.
  media::bytes::put_be64(block, permute64(ctx->fp, (uint64_t(r) << 32) | l));
}

}  // namespace

extern "C" {

void MyDES_Init(MyDES_CTX *ctx, int mode) {
  if (!ctx) return;
  // Zeroing also leaves every subkey at zero until MyDES_SetKey runs.
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->mode = mode;
  for (int g = 0; g < 8; ++g) {
    for (int v = 0; v < 64; ++v) {
      // The outer bits 1 and 6 of the input pick the row and the middle four pick the column: v =
      // 33 (100001) gives row 3, column 0, entry 48.
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 0xF;
      // S-box g fills bits 4g+1..4g+4 of the 32-bit S output; P then moves them.
      uint32_t s_out = uint32_t(kS[g][row * 16 + col]) << (28 - 4 * g);
      uint32_t p_out = 0;
      for (int j = 1; j <= 32; ++j) {
        if (bit_of(s_out, 32, kP[j - 1])) p_out |= 1u << (32 - j);
      }
      ctx->sp[g][v] = p_out;
    }
  }
  build_perm64(ctx->ip, kIP);
  build_perm64(ctx->fp, kFP);
}

void MyDES_SetKey(MyDES_CTX *ctx, const unsigned char key[8]) {
  if (!ctx || !key) return;
  uint64_t k = media::bytes::get_be64(key);
  uint32_t c = 0, d = 0;
  // PC1 leaves out the eight parity bits (8, 16 … 64) and splits the remaining 56 into the 28-bit
  // halves C and D.
  for (int i = 0; i < 28; ++i) {
    c = (c << 1) | bit_of(k, 64, kPC1[i]);
    d = (d << 1) | bit_of(k, 64, kPC1[28 + i]);
  }
  for (int round = 0; round < 16; ++round) {
    // Each rotation is left by 1 or 2 within 28 bits; they total 28 over the 16 rounds, so C and D
    // end where they started.
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t cd = (uint64_t(c) << 28) | d;
    for (int g = 0; g < 8; ++g) {
      unsigned six = 0;
      // PC2 numbers the 56-bit CD from 1 at the top; each group of six chosen bits becomes one
      // subkey byte, the value that feistel XORs with E's group g.
      for (int i = 0; i < 6; ++i) six = (six << 1) | bit_of(cd, 56, kPC2[g * 6 + i]);
      ctx->subkey[round][g] = static_cast<unsigned char>(six);
    }
  }
}

void MyDES_Encrypt(MyDES_CTX *ctx, unsigned char block[8]) {
  if (ctx && block) crypt_block(ctx, block, false);
}

void MyDES_Decrypt(MyDES_CTX *ctx, unsigned char block[8]) {
  if (ctx && block) crypt_block(ctx, block, true);
}

}  // extern "C"
