#ifndef CRYPTO_AESCIPHER_H
#define CRYPTO_AESCIPHER_H

#include <cstddef>
#include <cstdint>

// One AES key: block size 4 words; Nk and Nr follow the key size (16, 24 or 32 bytes).
class AESCipher {
 public:
  // key_len must be 16, 24 or 32; any other length is treated as 16.
  AESCipher(const unsigned char *key, std::size_t key_len);

  void encrypt(unsigned char block[16]);
  void decrypt(unsigned char block[16]);

 private:
  static constexpr int kNb = 4;

  void load(const unsigned char block[16]);
  void store(unsigned char block[16]) const;
  void add_round_key(int round);

  int nk_;
  int nr_;
  unsigned char key_[32];
  uint8_t schedule_[4 * kNb * 15];  // (Nr + 1) round keys of 16 bytes, at most 15 of them
  uint8_t state_[4][4];             // state_[row][column]
};

#endif
