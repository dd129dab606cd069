"""Digests and block ciphers of the signalling protocol (pycryptodome and hashlib).

Bodies are enciphered block by block (ECB, no chaining, no padding of the cipher's
own): the packet layer pads to 16 bytes with zeros before this runs.
"""
import hashlib

from Cryptodome.Cipher import AES, DES

CRYPT_NONE = 0
CRYPT_DES = 1
CRYPT_AES = 2
CRYPT_XOR = 3


def md5(data: bytes) -> bytes:
    return hashlib.md5(data).digest()


def password_hash(password: str) -> bytes:
    """What the client sends as its password proof base: MD5 of the text, no NUL."""
    return md5(password.encode("utf-8"))


def challenge_answer(pw_hash: bytes, challenge: bytes) -> bytes:
    """The 32 bytes a client must answer: MD5(hash || challenge) then 16 zero bytes."""
    assert len(pw_hash) == 16 and len(challenge) == 32
    return md5(pw_hash + challenge) + bytes(16)


def session_key(pw_hash: bytes, challenge: bytes) -> bytes:
    """K = MD5(hash || D) where D is the digest part of the answer."""
    digest = md5(pw_hash + challenge)
    return md5(pw_hash + digest)


class SessionCipher:
    """The three body ciphers of one session, all derived from the 16-byte key K."""

    def __init__(self, key: bytes):
        if len(key) != 16:
            raise ValueError("session key must be 16 bytes")
        self.key = key
        # DES takes the second half of K; parity bits are ignored by the cipher.
        self._des = DES.new(key[8:16], DES.MODE_ECB)
        self._aes = AES.new(key, AES.MODE_ECB)

    def block_size(self, crypt: int) -> int:
        return {CRYPT_NONE: 1, CRYPT_DES: 8, CRYPT_AES: 16, CRYPT_XOR: 16}[crypt]

    def encrypt(self, crypt: int, body: bytes) -> bytes:
        return self._apply(crypt, body, True)

    def decrypt(self, crypt: int, body: bytes) -> bytes:
        return self._apply(crypt, body, False)

    def _apply(self, crypt: int, body: bytes, enc: bool) -> bytes:
        if crypt == CRYPT_NONE:
            return bytes(body)
        bs = self.block_size(crypt)
        if len(body) % bs:
            raise ValueError("body length %d is not a multiple of %d" % (len(body), bs))
        if crypt == CRYPT_XOR:
            k = self.key
            return bytes(b ^ k[i % 16] for i, b in enumerate(body))
        c = self._des if crypt == CRYPT_DES else self._aes
        return c.encrypt(body) if enc else c.decrypt(body)
