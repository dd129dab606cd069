#ifndef CRYPTO_HEXSTRING_H
#define CRYPTO_HEXSTRING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Two upper-case hex digits per byte and a NUL; out needs 2 * length + 1 bytes. Returns out. */
char *BinToHexString(const unsigned char *in, char *out, int length);

#ifdef __cplusplus
}
#endif

#endif
