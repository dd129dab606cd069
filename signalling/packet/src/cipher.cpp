// Body ciphers: every block on its own (ECB), as the peers expect on the wire.
#include <cstring>

#include "crypto/MyAES.h"
#include "nkpacket/llNKPacket.h"

// Calling Free first releases the AES object of an earlier key, so c->aes must start null or
// valid. DES takes the key's last eight bytes, AES all sixteen, and XOR a copy of all sixteen. On
// false the DES and XOR keys are still set.
bool llNKCipher_Init(llNKCipher* c, const uint8_t key[16]) {
  llNKCipher_Free(c);
  MyDES_Init(&c->des, 0);
  MyDES_SetKey(&c->des, key + 8);
  std::memcpy(c->xorKey, key, 16);
  c->aes = MyAES_Init(key);
  return c->aes != nullptr;
}

void llNKCipher_Free(llNKCipher* c) {
  if (c->aes) MyAES_Free(c->aes);
  c->aes = nullptr;
}

// Only whole blocks are enciphered: under DES a length of 20 handles bytes 0 to 15 and leaves the
// last 4 as they are. An unknown crypt, or AES without an object, leaves the data unchanged.
void llNKCipher_Encrypt(const llNKCipher* c, int crypt, uint8_t* data, uint32_t length) {
  switch (crypt) {
    case NKPKT_CRYPT_DES: {
      // The DES routines take a non-const context; they only read the schedule.
      auto* des = const_cast<MyDES_CTX*>(&c->des);
      for (uint32_t i = 0; i + 8 <= length; i += 8) MyDES_Encrypt(des, data + i);
      break;
    }
    case NKPKT_CRYPT_AES:
      if (c->aes)
        for (uint32_t i = 0; i + 16 <= length; i += 16) MyAES_Encrypt(c->aes, data + i);
      break;
    case NKPKT_CRYPT_XOR:
      // The key repeats every 16 bytes: byte 17 is XORed with key byte 1.
      for (uint32_t i = 0; i < length; ++i) data[i] ^= c->xorKey[i % 16];
      break;
    default:
      break;
  }
}

int llNKCipher_CheckLength(int crypt, uint32_t length) {
  if (crypt == NKPKT_CRYPT_DES && length % 8) return NKPKT_ERR_BLOCKLEN;
  if ((crypt == NKPKT_CRYPT_AES || crypt == NKPKT_CRYPT_XOR) && length % 16) return NKPKT_ERR_BLOCKLEN;
  return 0;
}

int llNKCipher_Decrypt(const llNKCipher* c, int crypt, uint8_t* data, uint32_t length) {
  // With the length checked first, the loops below step through whole blocks with no tail. A crypt
  // of 0 or outside 1 to 3 returns 0 with the data untouched.
  if (int r = llNKCipher_CheckLength(crypt, length)) return r;
  switch (crypt) {
    case NKPKT_CRYPT_DES: {
      auto* des = const_cast<MyDES_CTX*>(&c->des);
      for (uint32_t i = 0; i < length; i += 8) MyDES_Decrypt(des, data + i);
      break;
    }
    case NKPKT_CRYPT_AES:
      if (c->aes)
        for (uint32_t i = 0; i < length; i += 16) MyAES_Decrypt(c->aes, data + i);
      break;
    case NKPKT_CRYPT_XOR:
      // XOR is its own inverse, so the same loop as in Encrypt restores the text.
      for (uint32_t i = 0; i < length; ++i) data[i] ^= c->xorKey[i % 16];
      break;
    default:
      break;
  }
  return 0;
}
