#ifndef CRYPTO_BASE64_H
#define CRYPTO_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) of length bytes, followed
 * by a NUL. The output needs 4 * ((length + 2) / 3) + 1 bytes. Returns the number of
 * characters written (0 for a negative length). */
int Base64Encode(char *out, const unsigned char *in, int length);

#ifdef __cplusplus
}
#endif

#endif
