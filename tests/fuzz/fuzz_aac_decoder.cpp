// libFuzzer target: a byte stream into a fresh AAC decoder, block after block until it
// stops or makes no progress.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "audiocodec/aac_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  auto input = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(input.get(), data, size);
  AacDecoder* d = AacDecoder_Create();
  const std::uint8_t* in = input.get();
  int left = static_cast<int>(size);
  short out[2048];
  for (int calls = 0; calls < 64 && left > 0; ++calls) {
    const int before = left;
    if (AacDecoder_DecodeFrame(d, &in, &left, out) != 0) break;
    if (left > before || in < input.get() || in > input.get() + size) __builtin_trap();
    std::uint32_t info[AAC_INFO_COUNT];
    AacDecoder_GetFrameFormat(d, info);
    if (info[AAC_INFO_CHANNELS] < 1 || info[AAC_INFO_CHANNELS] > 2) __builtin_trap();
  }
  AacDecoder_Destroy(d);
  return 0;
}
