// The converter's 32-pixel path on AVX2: the same arithmetic as the 8-pixel groups, with
// each chroma term computed once for the two pixels that share it, and the B, G, R bytes
// interleaved by byte shuffles.
#include <immintrin.h>

#include <array>

#include "yuv_paths.h"

namespace yuvrgb {

namespace {

// Shuffle masks that place one channel (0 B, 1 G, 2 R) of 16 pixels into output bytes
// 16 * chunk .. 16 * chunk + 15 of those pixels' 48 bytes; the same in both 128-bit lanes.
constexpr std::array<std::uint8_t, 32> shuffle_mask(int chunk, int channel) {
  std::array<std::uint8_t, 32> m{};
  for (int i = 0; i < 16; ++i) {
    const int k = 16 * chunk + i;
    m[i] = m[16 + i] = static_cast<std::uint8_t>(k % 3 == channel ? k / 3 : 0x80);
  }
  return m;
}

constexpr std::array<std::array<std::array<std::uint8_t, 32>, 3>, 3> kMasks = {{
    {shuffle_mask(0, 0), shuffle_mask(0, 1), shuffle_mask(0, 2)},
    {shuffle_mask(1, 0), shuffle_mask(1, 1), shuffle_mask(1, 2)},
    {shuffle_mask(2, 0), shuffle_mask(2, 1), shuffle_mask(2, 2)},
}};

__attribute__((target("avx2"))) inline __m256i load_mask(int chunk, int channel) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMasks[chunk][channel].data()));
}

// 48 bytes of 16 pixels per lane, chunk by chunk.
__attribute__((target("avx2"))) inline __m256i interleave(__m256i b, __m256i g, __m256i r, int chunk) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(b, load_mask(chunk, 0)), _mm256_shuffle_epi8(g, load_mask(chunk, 1))),
      _mm256_shuffle_epi8(r, load_mask(chunk, 2)));
}

}  // namespace

__attribute__((target("avx2"))) int convert_row_wide(const std::uint8_t* ys, const std::uint8_t* us,
                                                     const std::uint8_t* vs, std::uint8_t* out, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c16 = _mm256_set1_epi8(16);
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i ky = _mm256_set1_epi16(kCoefY);
  const __m256i kbu = _mm256_set1_epi16(kCoefBU);
  const __m256i kgu = _mm256_set1_epi16(kCoefGU);
  const __m256i kgv = _mm256_set1_epi16(kCoefGV);
  const __m256i krv = _mm256_set1_epi16(kCoefRV);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    // Luma: lane 0 holds pixels 0-15, lane 1 pixels 16-31; unpacking works per lane, so
    // "lo" is pixels 0-7 and 16-23, "hi" 8-15 and 24-31.
    __m256i y = _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys + x)), c16);
    const __m256i ylo = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(y, zero), 3), ky);
    const __m256i yhi = _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(y, zero), 3), ky);

    // Chroma: 16 samples, lane 0 samples 0-7 and lane 1 samples 8-15; duplicated per lane
    // after the products, they line up with the luma halves above.
    __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(us + x / 2)));
    __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vs + x / 2)));
    u = _mm256_slli_epi16(_mm256_sub_epi16(u, c128), 3);
    v = _mm256_slli_epi16(_mm256_sub_epi16(v, c128), 3);
    const __m256i bu = _mm256_mulhi_epi16(u, kbu);
    const __m256i guv = _mm256_adds_epi16(_mm256_mulhi_epi16(u, kgu), _mm256_mulhi_epi16(v, kgv));
    const __m256i rv = _mm256_mulhi_epi16(v, krv);

    const __m256i b = _mm256_packus_epi16(_mm256_adds_epi16(ylo, _mm256_unpacklo_epi16(bu, bu)),
                                          _mm256_adds_epi16(yhi, _mm256_unpackhi_epi16(bu, bu)));
    const __m256i g = _mm256_packus_epi16(_mm256_adds_epi16(ylo, _mm256_unpacklo_epi16(guv, guv)),
                                          _mm256_adds_epi16(yhi, _mm256_unpackhi_epi16(guv, guv)));
    const __m256i r = _mm256_packus_epi16(_mm256_adds_epi16(ylo, _mm256_unpacklo_epi16(rv, rv)),
                                          _mm256_adds_epi16(yhi, _mm256_unpackhi_epi16(rv, rv)));

    // Per lane: chunks 0, 1, 2 of its 48 bytes; then the lanes' chunks in output order.
    const __m256i c0 = interleave(b, g, r, 0);
    const __m256i c1 = interleave(b, g, r, 1);
    const __m256i c2 = interleave(b, g, r, 2);
    __m256i* dst = reinterpret_cast<__m256i*>(out + 3 * x);
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(c0, c1, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(c2, c0, 0x30));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(c1, c2, 0x31));
  }
  return x;
}

}  // namespace yuvrgb
