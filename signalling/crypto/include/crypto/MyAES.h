#ifndef CRYPTO_MYAES_H
#define CRYPTO_MYAES_H

/* AES (FIPS 197) applied block by block (ECB): no chaining, no padding of its own. The
 * system uses 16-byte keys only. */
class AESCipher;

extern "C" {

/* New cipher for a 16-byte key, or null when memory is short. */
AESCipher *MyAES_Init(const unsigned char key[16]);
/* Cipher or inverse cipher of one 16-byte block in place. */
void MyAES_Encrypt(AESCipher *aes, unsigned char block[16]);
void MyAES_Decrypt(AESCipher *aes, unsigned char block[16]);
void MyAES_Free(AESCipher *aes);
}

#endif
