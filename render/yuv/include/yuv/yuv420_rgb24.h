// I420 (8-bit Y, U and V planes subsampled 2 x 2) to packed 24-bit pixels in the byte order
// of device-independent bitmaps: B, G, R. ITU-R BT.601 limited range in 16-bit fixed point:
//   y = max(Y - 16, 0) * 8, u = (U - 128) * 8, v = (V - 128) * 8
//   Y' = hi(y * 9576); R = Y' + hi(v * 13123); G = Y' + (hi(u * -3218) + hi(v * -6686));
//   B = Y' + hi(u * 16591); each clamped to 0..255
// where hi(p) keeps the high 16 bits of the signed product (p / 65536, rounded down). The
// result is the same bit for bit whatever the width: blocks of 32 pixels (on processors
// with AVX2) and groups of 8 go through vector code, the rest of a row through the same
// arithmetic one pixel at a time.
#pragma once

#include <cstdint>

// The widest picture accepted.
inline constexpr int kYuvMaxWidth = 15360;

// Writes width x height pixels into out, rows of width x 3 bytes without padding, top row
// first. A negative height turns the picture upside down: the source is read from its last
// row upwards. Chroma rows hold (width + 1) / 2 samples, one row for two luma rows.
// 0, or -1 when a plane or the output is missing or the width is negative or over 15360.
int Yuv420ToRgb24(const std::uint8_t* y, int y_stride, const std::uint8_t* u, const std::uint8_t* v, int uv_stride,
                  std::uint8_t* out, int width, int height);
