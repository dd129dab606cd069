// MD5, AES-128 and DES (ECB) over 8192-byte buffers, the largest block size that
// `openssl speed` reports by default, so the figures compare column for column.
#include "crypto/MyAES.h"
#include "crypto/MyDES.h"
#include "crypto/MyMD5.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Both block sizes divide 8192 (512 AES blocks, 1024 DES blocks), so the ECB loops below cover
// every byte with whole blocks and leave no tail.
constexpr size_t kLen = 8192;

// Each byte is i * 31 + 7 cut to 8 bits, so the pattern repeats every 256 bytes; for example, i =
// 9 gives 286, stored as 30.
std::vector<unsigned char> data() {
  std::vector<unsigned char> d(kLen);
  for (size_t i = 0; i < kLen; ++i) d[i] = static_cast<unsigned char>(i * 31 + 7);
  return d;
}

void BM_MD5(benchmark::State &state) {
  auto buf = data();
  unsigned char digest[16];
  // Init, Update and Final all run inside the timed loop, so per-message setup and padding count
  // in each 8192-byte result.
  for (auto _ : state) {
    MyMD5_CTX ctx;
    MyMD5_Init(&ctx);
    MyMD5_Update(&ctx, buf.data(), buf.size());
    MyMD5_Final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLen));
}

void BM_AES128_ECB_Encrypt(benchmark::State &state) {
  auto buf = data();
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The key schedule is built once, outside the timed loop, so only block work is measured.
  AESCipher *aes = MyAES_Init(key);
  for (auto _ : state) {
    // Blocks are encrypted in place, so each iteration encrypts the previous one's output.
    // ClobberMemory keeps those stores from being dropped.
    for (size_t i = 0; i < kLen; i += 16) MyAES_Encrypt(aes, &buf[i]);
    benchmark::ClobberMemory();
  }
  MyAES_Free(aes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLen));
}

void BM_AES128_ECB_Decrypt(benchmark::State &state) {
  auto buf = data();
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  AESCipher *aes = MyAES_Init(key);
  for (auto _ : state) {
    for (size_t i = 0; i < kLen; i += 16) MyAES_Decrypt(aes, &buf[i]);
    benchmark::ClobberMemory();
  }
  MyAES_Free(aes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLen));
}

void BM_DES_ECB_Encrypt(benchmark::State &state) {
  auto buf = data();
  const unsigned char key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  MyDES_CTX ctx;
  // Setup happens once, outside the loop, unlike in BM_DES_InitAndKey.
  MyDES_Init(&ctx, 0);
  MyDES_SetKey(&ctx, key);
  for (auto _ : state) {
    for (size_t i = 0; i < kLen; i += 8) MyDES_Encrypt(&ctx, &buf[i]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLen));
}

// What a signalling session pays once per login: building the tables and the key schedule.
void BM_DES_InitAndKey(benchmark::State &state) {
  const unsigned char key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  MyDES_CTX ctx;
  // Setting the bytes processed is left out here, so the result reads as time per full setup.
  for (auto _ : state) {
    MyDES_Init(&ctx, 0);
    MyDES_SetKey(&ctx, key);
    benchmark::DoNotOptimize(&ctx);
  }
}

BENCHMARK(BM_MD5);
BENCHMARK(BM_AES128_ECB_Encrypt);
BENCHMARK(BM_AES128_ECB_Decrypt);
BENCHMARK(BM_DES_ECB_Encrypt);
BENCHMARK(BM_DES_InitAndKey);

}  // namespace

BENCHMARK_MAIN();
