#include "yuv/yuv420_rgb24.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "yuv_paths.h"

namespace yuvrgb {

namespace {

// High half of the signed 16 x 16-bit product; >> on a negative value rounds down, as the
// vector multiply does.
inline int hi(int a, int c) { return (a * c) >> 16; }

inline std::uint8_t clamp255(int x) { return static_cast<std::uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

inline void convert_pixel(std::uint8_t yy, std::uint8_t uu, std::uint8_t vv, std::uint8_t* out) {
  const int y = (yy > 16 ? yy - 16 : 0) * 8;
  const int u = (uu - 128) * 8;
  const int v = (vv - 128) * 8;
  const int yp = hi(y, kCoefY);
  out[0] = clamp255(yp + hi(u, kCoefBU));
  out[1] = clamp255(yp + (hi(u, kCoefGU) + hi(v, kCoefGV)));
  out[2] = clamp255(yp + hi(v, kCoefRV));
}

// Four B, G, R, 0 dwords to twelve B, G, R bytes at the bottom of the register (the top
// four bytes zero).
inline __m128i pack_bgr0x4(__m128i p) {
  const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i next3 =
      _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000), 0x0000FFFF, static_cast<int>(0xFF000000));
  // In each 64-bit half: pixel a in bytes 0-2, pixel b moved down from bytes 4-6 to 3-5.
  const __m128i halves = _mm_or_si128(_mm_and_si128(p, low3), _mm_and_si128(_mm_srli_epi64(p, 8), next3));
  const __m128i low_half = _mm_set_epi32(0, 0, -1, -1);
  // The upper half's six bytes (8-13) move down to 6-11.
  return _mm_or_si128(_mm_and_si128(halves, low_half), _mm_srli_si128(_mm_andnot_si128(low_half, halves), 2));
}

// Eight pixels: 8 Y bytes and 4 U and V bytes in, 24 bytes out, nothing written beyond.
inline void convert_group(const std::uint8_t* ys, const std::uint8_t* us, const std::uint8_t* vs, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  std::int32_t u4;
  std::int32_t v4;
  std::memcpy(&u4, us, 4);
  std::memcpy(&v4, vs, 4);

  __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys));
  y = _mm_subs_epu8(y, _mm_set1_epi8(16));
  y = _mm_slli_epi16(_mm_unpacklo_epi8(y, zero), 3);
  __m128i u = _mm_cvtsi32_si128(u4);
  __m128i v = _mm_cvtsi32_si128(v4);
  u = _mm_unpacklo_epi8(_mm_unpacklo_epi8(u, u), zero);  // each sample serves two pixels
  v = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, v), zero);
  const __m128i c128 = _mm_set1_epi16(128);
  u = _mm_slli_epi16(_mm_sub_epi16(u, c128), 3);
  v = _mm_slli_epi16(_mm_sub_epi16(v, c128), 3);

  const __m128i yp = _mm_mulhi_epi16(y, _mm_set1_epi16(kCoefY));
  const __m128i b = _mm_adds_epi16(yp, _mm_mulhi_epi16(u, _mm_set1_epi16(kCoefBU)));
  const __m128i g = _mm_adds_epi16(
      yp, _mm_adds_epi16(_mm_mulhi_epi16(u, _mm_set1_epi16(kCoefGU)), _mm_mulhi_epi16(v, _mm_set1_epi16(kCoefGV))));
  const __m128i r = _mm_adds_epi16(yp, _mm_mulhi_epi16(v, _mm_set1_epi16(kCoefRV)));

  const __m128i b8 = _mm_packus_epi16(b, b);
  const __m128i g8 = _mm_packus_epi16(g, g);
  const __m128i r8 = _mm_packus_epi16(r, r);
  const __m128i bg = _mm_unpacklo_epi8(b8, g8);
  const __m128i r0 = _mm_unpacklo_epi8(r8, zero);
  const __m128i first = pack_bgr0x4(_mm_unpacklo_epi16(bg, r0));   // pixels 0-3: bytes 0-11
  const __m128i second = pack_bgr0x4(_mm_unpackhi_epi16(bg, r0));  // pixels 4-7: bytes 12-23
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(first, _mm_slli_si128(second, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(second, 4));
}

}  // namespace

bool wide_available() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

void convert_row(const std::uint8_t* ys, const std::uint8_t* us, const std::uint8_t* vs, std::uint8_t* out, int width,
                 Path path) {
  int x = path == Path::kWide ? convert_row_wide(ys, us, vs, out, width) : 0;
  for (; x + 8 <= width; x += 8) convert_group(ys + x, us + x / 2, vs + x / 2, out + 3 * x);
  for (; x < width; ++x) convert_pixel(ys[x], us[x / 2], vs[x / 2], out + 3 * x);
}

}  // namespace yuvrgb

int Yuv420ToRgb24(const std::uint8_t* y, int y_stride, const std::uint8_t* u, const std::uint8_t* v, int uv_stride,
                  std::uint8_t* out, int width, int height) {
  if (!y || !u || !v || !out || width < 0 || width > kYuvMaxWidth) return -1;
  const yuvrgb::Path path = yuvrgb::wide_available() ? yuvrgb::Path::kWide : yuvrgb::Path::kBaseline;
  const bool upside_down = height < 0;
  const int rows = upside_down ? -height : height;
  const std::size_t out_row = static_cast<std::size_t>(width) * 3;
  for (int row = 0; row < rows; ++row) {
    const int src = upside_down ? rows - 1 - row : row;
    const std::ptrdiff_t luma = static_cast<std::ptrdiff_t>(src) * y_stride;
    const std::ptrdiff_t chroma = static_cast<std::ptrdiff_t>(src / 2) * uv_stride;
    yuvrgb::convert_row(y + luma, u + chroma, v + chroma, out + row * out_row, width, path);
  }
  return 0;
}
