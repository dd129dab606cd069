// IMA (DVI4) ADPCM, 4 bits per sample, as RFC 3551 lays it out: a block starts with the
// predictor (big-endian), the step index and a reserved byte; the first sample of each
// byte is the high nibble.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audiocodec::ima {

struct State {
  int predictor = 0;
  int step_index = 0;
};

inline constexpr std::size_t kBlockHeadSize = 4;

// Encodes `samples` samples (even) into head + samples / 2 bytes; the state carries on.
void encode_block(State& s, const std::int16_t* pcm, std::size_t samples, std::uint8_t* out);
// Decodes `samples` samples from a block whose head sets the state afresh; `coded` holds
// at least kBlockHeadSize + (samples + 1) / 2 bytes.
void decode_block(const std::uint8_t* coded, std::size_t samples, std::int16_t* out);

}  // namespace audiocodec::ima
