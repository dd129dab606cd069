/*
 * Tests the library's DES, AES, MD5, Base64 and hex helpers three ways: against published vectors,
 * against the openssl command line on seeded random input, and by encrypt-then-decrypt round
 * trips. Small wrappers turn each C-style call into a function over byte vectors. des_ecb and
 * aes_ecb transform each whole block in place, md5 hashes in one update, and b64 and hex size the
 * output buffer and then trim it. Every check compares upper-case hex or base64 text, so a failure
 * prints readable values.
 */
#include "crypto/Base64.h"
#include "crypto/HexString.h"
#include "crypto/MyAES.h"
#include "crypto/MyDES.h"
#include "crypto/MyMD5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time, so "0AFF" gives {0x0A, 0xFF}. A lone trailing digit is dropped, and
// std::stoul throws on a non-hex pair.
Bytes unhex(const std::string &h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const Bytes &b) {
  // BinToHexString writes two characters per byte, and the buffer holds one byte more as room for
  // a terminator. The resize then drops that byte, so an empty input gives "".
  std::string out(b.size() * 2 + 1, '\0');
  BinToHexString(b.data(), out.data(), int(b.size()));
  out.resize(b.size() * 2);
  return out;
}

// data is taken by value, so the caller's bytes stay unchanged. Only whole 8-byte blocks are
// transformed; a shorter tail is returned as it came.
Bytes des_ecb(const Bytes &key, Bytes data, bool decrypt = false) {
  MyDES_CTX ctx;
  MyDES_Init(&ctx, 0);
  MyDES_SetKey(&ctx, key.data());
  for (size_t i = 0; i + 8 <= data.size(); i += 8)
    decrypt ? MyDES_Decrypt(&ctx, &data[i]) : MyDES_Encrypt(&ctx, &data[i]);
  return data;
}

Bytes aes_ecb(const Bytes &key, Bytes data, bool decrypt = false) {
  // MyAES_Init returns a cipher object that MyAES_Free releases at the end. Blocks are 16 bytes,
  // and every test passes a 16-byte key.
  AESCipher *aes = MyAES_Init(key.data());
  EXPECT_NE(aes, nullptr);
  for (size_t i = 0; i + 16 <= data.size(); i += 16)
    decrypt ? MyAES_Decrypt(aes, &data[i]) : MyAES_Encrypt(aes, &data[i]);
  MyAES_Free(aes);
  return data;
}

Bytes md5(const Bytes &data) {
  MyMD5_CTX ctx;
  MyMD5_Init(&ctx);
  MyMD5_Update(&ctx, data.data(), data.size());
  Bytes d(16);
  MyMD5_Final(&ctx, d.data());
  return d;
}

std::string b64(const Bytes &data) {
  // Room for 4 * ceil(n / 3) characters plus one, filled with 'x'. The check that out[n] is NUL
  // therefore proves the encoder wrote a terminator. For example, 5 bytes give 4 * 2 + 1 = 9 slots
  // and "Zm9vYmE=" has n = 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, 'x');
  int n = Base64Encode(out.data(), data.data(), int(data.size()));
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Published vectors: FIPS 46-3 (and the NBS validation set), FIPS 197, RFC 1321, RFC 4648.
TEST(Crypto, PublishedVectors) {
  struct Case {
    const char *what;
    std::string key_hex;
    Bytes input;
    std::string expect;  // upper-case hex, or base64 text
  };
  // The 62-character alphabet and the 80-digit string are the two longest MD5 inputs in the vector
  // set.
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  // key_hex is empty for every kind that takes no key.
  const Case cases[] = {
      {"des", "133457799BBCDFF1", unhex("0123456789ABCDEF"), "85E813540F0AB405"},
      {"des", "0123456789ABCDEF", text("Now is the time for all "), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
      {"des", "0101010101010101", unhex("95F8A5E5DD31D900"), "8000000000000000"},
      {"aes", "000102030405060708090A0B0C0D0E0F", unhex("00112233445566778899AABBCCDDEEFF"),
       "69C4E0D86A7B0430D8CDB78070B4C55A"},
      {"aes", "2B7E151628AED2A6ABF7158809CF4F3C", unhex("3243F6A8885A308D313198A2E0370734"),
       "3925841D02DC09FBDC118597196A0B32"},
      {"md5", "", text(""), "D41D8CD98F00B204E9800998ECF8427E"},
      {"md5", "", text("a"), "0CC175B9C0F1B6A831C399E269772661"},
      {"md5", "", text("abc"), "900150983CD24FB0D6963F7D28E17F72"},
      {"md5", "", text("message digest"), "F96B697D7CB7938D525A2F31AAF161D0"},
      {"md5", "", text("abcdefghijklmnopqrstuvwxyz"), "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"md5", "", text(alnum), "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"md5", "", text(digits), "57EDF4A22BE3C955AC49DA2E2107B67A"},
      {"b64", "", text(""), ""},
      {"b64", "", text("a"), "YQ=="},
      {"b64", "", text("ab"), "YWI="},
      {"b64", "", text("abc"), "YWJj"},
      {"b64", "", text("foobar"), "Zm9vYmFy"},
      {"b64", "", text("fooba"), "Zm9vYmE="},
      {"b64", "", unhex("FFFEFD"), "//79"},
      {"hex", "", unhex("0AFF"), "0AFF"},
      {"hex", "", Bytes{}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " of " + hex(c.input));
    std::string w = c.what;
    if (w == "des") {
      Bytes out = des_ecb(unhex(c.key_hex), c.input);
      EXPECT_EQ(hex(out), c.expect);
      // Decrypting the ciphertext with the same key must return the original input, so both
      // directions are checked.
      EXPECT_EQ(des_ecb(unhex(c.key_hex), out, true), c.input);
    } else if (w == "aes") {
      Bytes out = aes_ecb(unhex(c.key_hex), c.input);
      EXPECT_EQ(hex(out), c.expect);
      EXPECT_EQ(aes_ecb(unhex(c.key_hex), out, true), c.input);
    } else if (w == "md5") {
      EXPECT_EQ(hex(md5(c.input)), c.expect);
      // NK_Md5 hashes the text without its NUL.
      std::string s(c.input.begin(), c.input.end());
      unsigned char d[16];
      // NK_Md5 returns the digest buffer it was given.
      EXPECT_EQ(NK_Md5(d, s.c_str()), d);
      EXPECT_EQ(hex(Bytes(d, d + 16)), c.expect);
    } else if (w == "b64") {
      EXPECT_EQ(b64(c.input), c.expect);
    } else {
      // The "hex" kind tests only the hex helper, including the empty input.
      EXPECT_EQ(hex(c.input), c.expect);
    }
  }
}

// DES keys differing only in their parity bits give the same cipher.
TEST(Crypto, DesIgnoresParityBits) {
  Bytes block = unhex("0123456789ABCDEF");
  // The two keys differ only in the low bit of some bytes (0x13 against 0x12, 0xF1 against 0xF0),
  // the bit DES uses for parity.
  EXPECT_EQ(des_ecb(unhex("133457799BBCDFF1"), block), des_ecb(unhex("123456789ABCDEF0"), block));
}

// Hashing in pieces that cross the 64-byte block edge gives the one-shot digest.
TEST(Crypto, Md5PiecewiseMatchesOneShot) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  // Cut 0 makes the first update empty, and 299 leaves one byte for the second. 55 and 56 sit at
  // the padding edge, and 63, 64 and 65 sit at the block edge.
  for (size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u}) {
    MyMD5_CTX ctx;
    MyMD5_Init(&ctx);
    MyMD5_Update(&ctx, data.data(), cut);
    MyMD5_Update(&ctx, data.data() + cut, data.size() - cut);
    Bytes d(16);
    MyMD5_Final(&ctx, d.data());
    EXPECT_EQ(d, md5(data)) << "cut at " << cut;
  }
}

// Runs the openssl command line on data (in a temp file: "dgst" takes it as an operand, the
// others with -in) and returns its output bytes.
Bytes run_openssl(const std::string &args, const Bytes &input) {
  // mkstemp replaces the XXXXXX and creates the file; unlink removes it once openssl has run.
  char path[] = "/tmp/nkcrypto_in_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  bool operand = args.rfind("dgst", 0) == 0;
  std::string cmd = "openssl " + args + (operand ? " " : " -in ") + path + " 2>/dev/null";
  Bytes out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
    // A non-zero exit fails the test, for instance when the openssl tool is missing or rejects an
    // option.
    EXPECT_EQ(pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  unlink(path);
  return out;
}

// The same primitives as the openssl command line computes them, on seeded random keys and
// data of several lengths (multi-block ECB, MD5 lengths around the padding edges).
TEST(Crypto, AgreesWithOpensslCommandLine) {
  // A fixed seed makes every key and input the same on each run, so failures reproduce.
  std::mt19937 rng(20261214);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<unsigned char>(rng());
    return b;
  };
  for (size_t blocks : {1u, 2u, 7u}) {
    Bytes key = random_bytes(8), data = random_bytes(8 * blocks);
    SCOPED_TRACE("des key " + hex(key));
    // -nopad matches the wrapper, which adds no padding to the whole blocks given. The legacy
    // provider is loaded alongside the default one for DES.
    Bytes expect = run_openssl("enc -des-ecb -provider legacy -provider default -nopad -K " + hex(key), data);
    EXPECT_EQ(hex(des_ecb(key, data)), hex(expect));
  }
  for (size_t blocks : {1u, 3u}) {
    Bytes key = random_bytes(16), data = random_bytes(16 * blocks);
    SCOPED_TRACE("aes key " + hex(key));
    Bytes expect = run_openssl("enc -aes-128-ecb -nopad -K " + hex(key), data);
    EXPECT_EQ(hex(aes_ecb(key, data)), hex(expect));
  }
  // 55 and 56 bytes fall on either side of the point where the length no longer fits in the last
  // block, and 119 is the same case one block later.
  for (size_t n : {0u, 55u, 56u, 64u, 119u, 1000u}) {
    Bytes data = random_bytes(n);
    SCOPED_TRACE("md5 of " + std::to_string(n) + " bytes");
    EXPECT_EQ(hex(md5(data)), hex(run_openssl("dgst -md5 -binary", data)));
  }
  for (size_t n : {1u, 2u, 3u, 100u}) {
    Bytes data = random_bytes(n);
    SCOPED_TRACE("base64 of " + std::to_string(n) + " bytes");
    // -A writes the base64 as one line with no newline, so it compares directly with b64.
    Bytes expect = run_openssl("base64 -A", data);
    EXPECT_EQ(b64(data), std::string(expect.begin(), expect.end()));
  }
}

TEST(Crypto, RandomBlocksRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Each 16-byte block is two DES blocks under k8 and one AES block under k16.
    Bytes k8(8), k16(16), b(16);
    for (auto &x : k8) x = static_cast<unsigned char>(rng());
    for (auto &x : k16) x = static_cast<unsigned char>(rng());
    for (auto &x : b) x = static_cast<unsigned char>(rng());
    EXPECT_EQ(des_ecb(k8, des_ecb(k8, b), true), b);
    EXPECT_EQ(aes_ecb(k16, aes_ecb(k16, b), true), b);
  }
}

}  // namespace
