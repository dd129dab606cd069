#include "voice/g711.h"

#include <array>

namespace audiocodec::g711 {
namespace {

// Top of each segment of the magnitude as the coders see it (13 bits for A-law after the
// shift by 3, 14 bits biased for mu-law after the shift by 2).
constexpr std::array<int, 8> kALawSegmentEnd = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr std::array<int, 8> kULawSegmentEnd = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 8159;

int segment_of(int magnitude, const std::array<int, 8>& ends) {
  for (int s = 0; s < 8; ++s)
    if (magnitude <= ends[s]) return s;
  return 8;
}

std::uint8_t alaw_encode_formula(std::int16_t sample) {
  int v = sample >> 3;
  int mask;
  if (v >= 0) {
    mask = 0xD5;  // sign bit set for positive samples
  } else {
    mask = 0x55;
    v = -v - 1;
  }
  const int seg = segment_of(v, kALawSegmentEnd);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int code = seg << 4;
  code |= (seg < 2) ? ((v >> 1) & 0x0F) : ((v >> seg) & 0x0F);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t alaw_decode_formula(std::uint8_t code) {
  const int x = code ^ 0x55;
  int t = (x & 0x0F) << 4;
  const int seg = (x >> 4) & 7;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 264;
  else
    t = (t + 264) << (seg - 1);
  return static_cast<std::int16_t>((x & 0x80) ? t : -t);
}

std::uint8_t ulaw_encode_formula(std::int16_t sample) {
  int v = sample >> 2;
  int mask;
  if (v < 0) {
    v = -v;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (v > kULawClip) v = kULawClip;
  v += kULawBias >> 2;
  const int seg = segment_of(v, kULawSegmentEnd);
  if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  const int code = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
  return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t ulaw_decode_formula(std::uint8_t code) {
  const int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + kULawBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? (kULawBias - t) : (t - kULawBias));
}

// Tables filled from the formulas once: both coders only ever look at the sample's top 14
// bits (A-law its top 13), so a table indexed by them gives the formula's exact answer.
struct Tables {
  std::array<std::int16_t, 256> alaw_dec{}, ulaw_dec{};
  std::array<std::uint8_t, 16384> alaw_enc{}, ulaw_enc{};
  Tables() {
    for (int c = 0; c < 256; ++c) {
      alaw_dec[c] = alaw_decode_formula(static_cast<std::uint8_t>(c));
      ulaw_dec[c] = ulaw_decode_formula(static_cast<std::uint8_t>(c));
    }
    for (int i = 0; i < 16384; ++i) {
      const auto x = static_cast<std::int16_t>(i * 4 - 32768);
      alaw_enc[i] = alaw_encode_formula(x);
      ulaw_enc[i] = ulaw_encode_formula(x);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::uint8_t alaw_encode(std::int16_t sample) { return tables().alaw_enc[(sample + 32768) >> 2]; }
std::int16_t alaw_decode(std::uint8_t code) { return tables().alaw_dec[code]; }
std::uint8_t ulaw_encode(std::int16_t sample) { return tables().ulaw_enc[(sample + 32768) >> 2]; }
std::int16_t ulaw_decode(std::uint8_t code) { return tables().ulaw_dec[code]; }

}  // namespace audiocodec::g711
