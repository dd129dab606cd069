/*
 * Hashes a NUL-terminated text; a null text hashes as empty input, and a null digest is returned
 * unchanged.
 */
#include "crypto/MyMD5.h"

#include <cstring>

extern "C" unsigned char *NK_Md5(unsigned char digest[16], const char *text) {
  if (!digest) return digest;
  MyMD5_CTX ctx;
  MyMD5_Init(&ctx);
  if (text) MyMD5_Update(&ctx, text, std::strlen(text));
  MyMD5_Final(&ctx, digest);
  return digest;
}
