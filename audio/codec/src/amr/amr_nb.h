// AMR-NB over opencore-amr: MR515 encoding and storage-format decoding, 160 samples
// (20 ms at 8 kHz) per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace audiocodec::amr {

inline constexpr std::size_t kSamplesPerFrame = 160;
inline constexpr std::size_t kMr515FrameBytes = 14;    // 1-byte frame header, 13 bytes of speech bits
inline constexpr std::size_t kLargestFrameBytes = 32;  // MR122: 1 + 31

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  bool ready() const { return state_ != nullptr; }
  // One MR515 frame in the storage format: the bytes written (14), or 0 when the state
  // failed to initialise or `out` is too small.
  std::size_t encode(std::span<const std::int16_t, kSamplesPerFrame> pcm, std::span<std::uint8_t> out);

 private:
  void* state_;
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ready() const { return state_ != nullptr; }
  // Decodes one storage-format frame; without a state the output is silence. The decoder
  // reads as many bytes as the frame header announces, so the payload is first copied
  // into a zeroed scratch of the largest frame's size: it never reads past the payload.
  void decode(std::span<const std::uint8_t> payload, std::span<std::int16_t, kSamplesPerFrame> out);

 private:
  void* state_;
};

}  // namespace audiocodec::amr
