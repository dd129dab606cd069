// The voice codec of the camera platform, our own: G.711 A-law, G.711 mu-law and DVI4
// ADPCM frames behind the 4-byte VoiceFrameHead (u16 0x0100, u16 coded length in 16-bit
// words). A DVI4 frame's coded data begins with the 4-byte predictor state, so a 60-ms
// frame is 4 + 4 + 240 bytes (122 words) and decoding restarts from each frame's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "voice/ima_adpcm.h"

namespace audiocodec::voice {

// The codec's own numbering of its modes.
enum class Mode { G711A = 1, G711U = 2, DVI4 = 3 };

// One coder state per mode; only DVI4 encoding carries anything from frame to frame.
class VoiceCodec {
 public:
  explicit VoiceCodec(Mode mode) : mode_(mode) {}
  void reset() { ima_ = {}; }
  Mode mode() const { return mode_; }

  // Bytes of one frame for `samples` samples, VoiceFrameHead included.
  static std::size_t frame_bytes(Mode mode, std::size_t samples);
  // Encodes `pcm` (an even count) into one frame; the bytes written, or 0 when `out` is
  // too small.
  std::size_t encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out);
  // Fills `out` from one frame: at most the smallest of the payload's samples, the head's
  // word count and out.size(); the rest is zeros, and so is all of it for a tag other
  // than 0x0100.
  void decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const;

 private:
  Mode mode_;
  ima::State ima_;
};

}  // namespace audiocodec::voice
