// libFuzzer target: one media audio frame into the built-in decoder set. The first byte
// picks the speed; the set lives across inputs so that codec states carry on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "audiocodec/audio_frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AudioFrameDecoder* set = AudioFrameDecoder_Create();
  if (size < 1 || size > 65536) return 0;
  static const int kSpeeds[] = {0, 1, 2, 11, 20, 21};
  const int speed = kSpeeds[data[0] % 6];
  // An exact-size copy, so that a read past the frame is caught.
  auto frame = std::make_unique<std::uint8_t[]>(size - 1);
  if (size > 1) std::memcpy(frame.get(), data + 1, size - 1);
  short* pcm = nullptr;
  const int n = AudioFrameDecoder_Decode(set, frame.get(), static_cast<int>(size - 1), speed, &pcm);
  if (n > 20500 || (n > 0 && !pcm)) __builtin_trap();
  volatile short sink = 0;
  if (n > 0) sink = static_cast<short>(sink + pcm[0] + pcm[n / 2 - 1]);
  return 0;
}
