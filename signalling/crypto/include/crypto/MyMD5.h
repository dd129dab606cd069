#ifndef CRYPTO_MYMD5_H
#define CRYPTO_MYMD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MD5 (RFC 1321): the password hash and the challenge answer of the signalling protocol. */
typedef struct MyMD5_CTX {
  uint32_t state[4];        /* A, B, C, D */
  uint64_t bits;            /* message length so far, in bits */
  unsigned char buffer[64]; /* partial input block */
} MyMD5_CTX;

void MyMD5_Init(MyMD5_CTX *ctx);
void MyMD5_Update(MyMD5_CTX *ctx, const void *data, size_t length);
/* Pads, writes the 16-byte digest and wipes the context. */
void MyMD5_Final(MyMD5_CTX *ctx, unsigned char digest[16]);
/* The compression of one 64-byte block into the state. */
void MyMD5_Transform(uint32_t state[4], const unsigned char block[64]);

/* MD5 of a NUL-terminated text without its NUL; returns digest. Exported by the signalling
 * client library; kept in its own object so that other libraries do not pull it in. */
__attribute__((visibility("default"))) unsigned char *NK_Md5(unsigned char digest[16], const char *text);

#ifdef __cplusplus
}
#endif

#endif
