/*
 * Implements AES block encryption and decryption for keys of 16, 24 or 32 bytes, behind a C
 * interface that always uses 16-byte keys. The S-boxes and the InvMixColumns product tables are
 * computed at compile time from field arithmetic, and a static_assert checks two S-box entries.
 * The AESCipher constructor expands the key once into the round-key schedule. encrypt and decrypt
 * then load a block into the column-major state, run the rounds against that schedule and store
 * the result back in place. Each call writes the object's state_ buffer, so one cipher object
 * should not serve two threads at once.
 */
#include "crypto/MyAES.h"

#include "AESCipher.h"

#include <array>
#include <cstring>
#include <new>

namespace {

// Multiplies by x in GF(2^8): shift left and, if the top bit fell off, reduce with 0x1B; 0x80, for
// example, becomes 0x1B.
uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1B : 0)); }

// General GF(2^8) product by shift and add; being constexpr, it lets the compiler build the tables
// below.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}

// S-box derived from its definition (multiplicative inverse in GF(2^8), then the affine map),
// so that no table has to be trusted as typed.
struct Sboxes {
  std::array<uint8_t, 256> fwd{};
  std::array<uint8_t, 256> inv{};
};

constexpr Sboxes make_sboxes() {
  Sboxes s;
  for (int x = 0; x < 256; ++x) {
    uint8_t inverse = 0;
    // Searches every y for the inverse; 0 has none and keeps 0, so fwd[0] comes out as 0x63.
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (gmul(uint8_t(x), uint8_t(y)) == 1) {
        inverse = uint8_t(y);
        break;
      }
    }
    uint8_t b = inverse;
    uint8_t r = b;
    // The affine map: b XORed with its left rotations by 1 to 4, then with 0x63.
    for (int i = 1; i <= 4; ++i) r ^= uint8_t((b << i) | (b >> (8 - i)));
    r ^= 0x63;
    s.fwd[x] = r;
    // fwd is a permutation, so filling inv at fwd's outputs sets every entry exactly once.
    s.inv[r] = uint8_t(x);
  }
  return s;
}

constexpr Sboxes kBox = make_sboxes();

// Products by the InvMixColumns coefficients, so that decryption needs no multiply loop.
struct MulTables {
  std::array<uint8_t, 256> m9{}, m11{}, m13{}, m14{};
};

constexpr MulTables make_mul_tables() {
  MulTables t;
  for (int x = 0; x < 256; ++x) {
    t.m9[x] = gmul(uint8_t(x), 9);
    t.m11[x] = gmul(uint8_t(x), 11);
    t.m13[x] = gmul(uint8_t(x), 13);
    t.m14[x] = gmul(uint8_t(x), 14);
  }
  return t;
}

constexpr MulTables kMul = make_mul_tables();
// A wrong derivation fails the build rather than yielding a wrong cipher.
static_assert(kBox.fwd[0x00] == 0x63 && kBox.fwd[0x53] == 0xED, "AES S-box");

}  // namespace

AESCipher::AESCipher(const unsigned char *key, std::size_t key_len) {
  // For 16 bytes Nk is 4, Nr 10 and there are 44 schedule words; 32 bytes give Nk 8, Nr 14 and 60
  // words, the whole 240-byte schedule_.
  if (key_len != 24 && key_len != 32) key_len = 16;
  nk_ = int(key_len / 4);
  nr_ = nk_ + 6;
  std::memset(key_, 0, sizeof(key_));
  std::memcpy(key_, key, key_len);
  std::memset(state_, 0, sizeof(state_));

  // Key expansion (FIPS 197, 5.2), word by word.
  const int words = kNb * (nr_ + 1);
  std::memcpy(schedule_, key_, key_len);
  uint8_t rcon = 1;
  for (int i = nk_; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, &schedule_[4 * (i - 1)], 4);
    // Every Nk-th word gets RotWord, SubWord and the round constant, which doubles each time (1,
    // 2, 4 … 0x80, then 0x1B); 32-byte keys also substitute the word at i % 8 == 4.
    if (i % nk_ == 0) {
      uint8_t first = t[0];
      t[0] = uint8_t(kBox.fwd[t[1]] ^ rcon);
      t[1] = kBox.fwd[t[2]];
      t[2] = kBox.fwd[t[3]];
      t[3] = kBox.fwd[first];
      rcon = xtime(rcon);
    } else if (nk_ > 6 && i % nk_ == 4) {
      for (auto &b : t) b = kBox.fwd[b];
    }
    for (int j = 0; j < 4; ++j) schedule_[4 * i + j] = uint8_t(schedule_[4 * (i - nk_) + j] ^ t[j]);
  }
}

// Bytes fill the state column by column: in[r + 4c] is state[r][c].
void AESCipher::load(const unsigned char block[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) state_[r][c] = block[r + 4 * c];
}

void AESCipher::store(unsigned char block[16]) const {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) block[r + 4 * c] = state_[r][c];
}

void AESCipher::add_round_key(int round) {
  // Round keys lie 16 bytes apart and are stored word by word, which matches load's column-major
  // layout.
  const uint8_t *k = &schedule_[16 * round];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) state_[r][c] ^= k[4 * c + r];
}

void AESCipher::encrypt(unsigned char block[16]) {
  load(block);
  add_round_key(0);
  for (int round = 1; round <= nr_; ++round) {
    for (auto &row : state_)
      for (auto &b : row) b = kBox.fwd[b];
    // ShiftRows: row r rotates left by r.
    for (int r = 1; r < 4; ++r) {
      uint8_t tmp[4];
      for (int c = 0; c < 4; ++c) tmp[c] = state_[r][(c + r) % 4];
      std::memcpy(state_[r], tmp, 4);
    }
    // The last round leaves out MixColumns.
    if (round != nr_) {
      for (int c = 0; c < 4; ++c) {
        uint8_t a0 = state_[0][c], a1 = state_[1][c], a2 = state_[2][c], a3 = state_[3][c];
        uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // a0 ^ all ^ xtime(a0 ^ a1) expands to 2·a0 ^ 3·a1 ^ a2 ^ a3, the first MixColumns row;
        // the other rows rotate it.
        state_[0][c] = uint8_t(a0 ^ all ^ xtime(a0 ^ a1));
        state_[1][c] = uint8_t(a1 ^ all ^ xtime(a1 ^ a2));
        state_[2][c] = uint8_t(a2 ^ all ^ xtime(a2 ^ a3));
        state_[3][c] = uint8_t(a3 ^ all ^ xtime(a3 ^ a0));
      }
    }
    add_round_key(round);
  }
  store(block);
}

void AESCipher::decrypt(unsigned char block[16]) {
  load(block);
  add_round_key(nr_);
  for (int round = nr_ - 1; round >= 0; --round) {
    // InvShiftRows: row r rotates right by r.
    for (int r = 1; r < 4; ++r) {
      uint8_t tmp[4];
      for (int c = 0; c < 4; ++c) tmp[(c + r) % 4] = state_[r][c];
      std::memcpy(state_[r], tmp, 4);
    }
    for (auto &row : state_)
      for (auto &b : row) b = kBox.inv[b];
    // Inverse cipher order: InvShiftRows, InvSubBytes, AddRoundKey, then InvMixColumns, skipped
    // after round key 0.
    add_round_key(round);
    if (round != 0) {
      for (int c = 0; c < 4; ++c) {
        uint8_t a0 = state_[0][c], a1 = state_[1][c], a2 = state_[2][c], a3 = state_[3][c];
        state_[0][c] = uint8_t(kMul.m14[a0] ^ kMul.m11[a1] ^ kMul.m13[a2] ^ kMul.m9[a3]);
        state_[1][c] = uint8_t(kMul.m9[a0] ^ kMul.m14[a1] ^ kMul.m11[a2] ^ kMul.m13[a3]);
        state_[2][c] = uint8_t(kMul.m13[a0] ^ kMul.m9[a1] ^ kMul.m14[a2] ^ kMul.m11[a3]);
        state_[3][c] = uint8_t(kMul.m11[a0] ^ kMul.m13[a1] ^ kMul.m9[a2] ^ kMul.m14[a3]);
      }
    }
  }
  store(block);
}

extern "C" {

AESCipher *MyAES_Init(const unsigned char key[16]) {
  if (!key) return nullptr;
  // The key is always taken as 16 bytes; nothrow new yields null on allocation failure instead of
  // throwing.
  return new (std::nothrow) AESCipher(key, 16);
}

void MyAES_Encrypt(AESCipher *aes, unsigned char block[16]) {
  if (aes && block) aes->encrypt(block);
}

void MyAES_Decrypt(AESCipher *aes, unsigned char block[16]) {
  if (aes && block) aes->decrypt(block);
}

// Deleting null does nothing.
void MyAES_Free(AESCipher *aes) { delete aes; }

}  // extern "C"
