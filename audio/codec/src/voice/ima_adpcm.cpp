/*
 * Encodes and decodes IMA ADPCM blocks, with one step function shared by both sides. The encoder
 * picks each 4-bit code by comparing the difference with the step size, then runs that same step,
 * so it predicts the next sample from what the decoder will rebuild rather than from the input.
 * Each block opens with the state in its head, so decoding can start at any block.
 */
#include "voice/ima_adpcm.h"

#include <algorithm>
#include <array>

#include "media/bytes.h"

namespace audiocodec::ima {
namespace {

constexpr std::array<int, 89> kStepSize = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> kIndexAdjust = {-1, -1, -1, -1, 2, 4, 6, 8};
constexpr int kMaxIndex = static_cast<int>(kStepSize.size()) - 1;

// Applies one code to the state, exactly as the decoder does, so that encoder and decoder
// track the same predictor.
std::int16_t step(State& s, int code) {
  // The difference is rebuilt as ss/8, plus ss, ss/2 and ss/4 for code bits 4, 2 and 1; bit 8
  // makes it negative. At index 0 (ss 7), code 6 gives 0 + 7 + 3 = 10, and the index rises by
  // kIndexAdjust[6] = 6.
  const int ss = kStepSize[s.step_index];
  int e = ss >> 3;
  if (code & 4) e += ss;
  if (code & 2) e += ss >> 1;
  if (code & 1) e += ss >> 2;
  if (code & 8) e = -e;
  s.predictor = std::clamp(s.predictor + e, -32768, 32767);
  s.step_index = std::clamp(s.step_index + kIndexAdjust[code & 7], 0, kMaxIndex);
  return static_cast<std::int16_t>(s.predictor);
}

// Compares the remaining difference with the step, then half the step, then a quarter. From
// predictor 0 and index 0, input 10 goes 10 ≥ 7 (code 4, 3 left), then 3 ≥ 3 (code 6, 0 left),
// then 0 < 1, giving code 6, which rebuilds exactly 10.
int encode_sample(State& s, int x) {
  int diff = x - s.predictor;
  int code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int ss = kStepSize[s.step_index];
  if (diff >= ss) code |= 4, diff -= ss;
  ss >>= 1;
  if (diff >= ss) code |= 2, diff -= ss;
  ss >>= 1;
  if (diff >= ss) code |= 1;
  step(s, code);
  return code;
}

}  // namespace

void encode_block(State& s, const std::int16_t* pcm, std::size_t samples, std::uint8_t* out) {
  // The head records the state before this block's samples, which is where decode_block restarts.
  media::bytes::put_be16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(s.predictor)));
  out[2] = static_cast<std::uint8_t>(s.step_index);
  out[3] = 0;
  std::uint8_t* p = out + kBlockHeadSize;
  for (std::size_t i = 0; i < samples; i += 2) {
    const int hi = encode_sample(s, pcm[i]);
    // For an odd count, the last low nibble is 0.
    const int lo = i + 1 < samples ? encode_sample(s, pcm[i + 1]) : 0;
    *p++ = static_cast<std::uint8_t>((hi << 4) | lo);
  }
}

void decode_block(const std::uint8_t* coded, std::size_t samples, std::int16_t* out) {
  State s;
  s.predictor = static_cast<std::int16_t>(media::bytes::get_be16(coded));
  // A step index from outside is bounded before it indexes the table.
  s.step_index = std::min<int>(coded[2], kMaxIndex);
  const std::uint8_t* p = coded + kBlockHeadSize;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint8_t b = p[i / 2];
    out[i] = step(s, (i % 2 == 0) ? (b >> 4) : (b & 0x0F));
  }
}

}  // namespace audiocodec::ima
