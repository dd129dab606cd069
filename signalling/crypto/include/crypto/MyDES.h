#ifndef CRYPTO_MYDES_H
#define CRYPTO_MYDES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DES (FIPS 46-3) applied block by block (ECB): no chaining, no padding of its own; the
 * packet layer pads bodies before encrypting. */
typedef struct MyDES_CTX {
  int mode;                    /* 0: standard DES with initial and final permutation */
  unsigned char subkey[16][8]; /* round keys: 48 bits each, as 8 groups of 6 bits */
  uint32_t sp[8][64];          /* S-box g followed by P, for every 6-bit input */
  uint64_t ip[16][16];         /* initial permutation, per input nibble position */
  uint64_t fp[16][16];         /* final permutation, per input nibble position */
} MyDES_CTX;

/* Builds the tables. The system always passes mode 0; no other mode is defined, so any
 * value runs standard DES. */
void MyDES_Init(MyDES_CTX *ctx, int mode);
/* 8-byte key; the parity bits are ignored. */
void MyDES_SetKey(MyDES_CTX *ctx, const unsigned char key[8]);
/* Encrypt or decrypt one 8-byte block in place. */
void MyDES_Encrypt(MyDES_CTX *ctx, unsigned char block[8]);
void MyDES_Decrypt(MyDES_CTX *ctx, unsigned char block[8]);

#ifdef __cplusplus
}
#endif

#endif
