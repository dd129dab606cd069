// The converter's code paths, reachable for tests: every path gives the same bytes.
#pragma once

#include <cstdint>

namespace yuvrgb {

// The fixed-point coefficients: each c stands for c / 8192 on values scaled by 8.
inline constexpr std::int16_t kCoefY = 9576;    // 1.1689
inline constexpr std::int16_t kCoefRV = 13123;  // 1.6019
inline constexpr std::int16_t kCoefGU = -3218;  // -0.3928
inline constexpr std::int16_t kCoefGV = -6686;  // -0.8162
inline constexpr std::int16_t kCoefBU = 16591;  // 2.0253

enum class Path {
  kBaseline,  // 8-pixel SSE2 groups, then one pixel at a time
  kWide,      // 32-pixel AVX2 blocks first, on processors that have AVX2
};

bool wide_available();

// Converts one row of width pixels; the chroma rows hold (width + 1) / 2 samples.
void convert_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out, int width,
                 Path path);

// The 32-pixel blocks of a row: returns how many pixels it converted (a multiple of 32).
int convert_row_wide(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out, int width);

}  // namespace yuvrgb
