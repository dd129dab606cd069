/*
 * Wraps opencore-amr's AMR-NB states: each Encoder or Decoder owns one state from construction to
 * destruction, encoding always uses the MR515 mode, and every call handles exactly one 160-sample
 * frame.
 */
#include "amr/amr_nb.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace audiocodec::amr {

Encoder::Encoder() : state_(Encoder_Interface_init(0)) {}

Encoder::~Encoder() {
  if (state_) Encoder_Interface_exit(state_);
}

std::size_t Encoder::encode(std::span<const std::int16_t, kSamplesPerFrame> pcm, std::span<std::uint8_t> out) {
  // A failed Encoder_Interface_init leaves state_ null; encode then returns 0, which callers read
  // as no frame.
  if (!state_) return 0;
  // opencore filters its input in place despite the const in its prototype: the caller's
  // samples (possibly read-only, possibly shared) are never handed to it.
  std::array<std::int16_t, kSamplesPerFrame> own;
  std::copy(pcm.begin(), pcm.end(), own.begin());
  std::array<unsigned char, kLargestFrameBytes> frame{};
  const int n = Encoder_Interface_Encode(state_, MR515, own.data(), frame.data(), 0);
  // A non-positive count, or a frame larger than `out`, returns 0 and leaves `out` untouched.
  if (n <= 0 || static_cast<std::size_t>(n) > out.size()) return 0;
  std::memcpy(out.data(), frame.data(), static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

Decoder::Decoder() : state_(Decoder_Interface_init()) {}

Decoder::~Decoder() {
  if (state_) Decoder_Interface_exit(state_);
}

void Decoder::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t, kSamplesPerFrame> out) {
  if (!state_) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  std::array<unsigned char, kLargestFrameBytes> scratch{};
  // A payload longer than the scratch is cut to its 32 bytes; an empty payload leaves the scratch
  // all zeros.
  if (!payload.empty()) std::memcpy(scratch.data(), payload.data(), std::min(payload.size(), scratch.size()));
  Decoder_Interface_Decode(state_, scratch.data(), out.data(), 0);
}

}  // namespace audiocodec::amr
