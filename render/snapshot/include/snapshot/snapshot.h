// Snapshots of one decoded picture: a BMP or JPEG file, or JPEG bytes in memory.
//
// Pictures are 24-bit RGB as the render library makes them: width x height pixels, top row
// first, 3 bytes per pixel in the order B, G, R, rows of width x 3 bytes without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace snapshot {

enum class Kind { kNone, kBmp, kJpeg };

inline constexpr int kJpegQuality = 80;
// Longest snapshot path taken; longer ones are refused, never cut.
inline constexpr std::size_t kMaxPath = 255;

// By the file name: ".bmp" anywhere in it asks for a BMP (looked for first), ".jpg" for a
// JPEG; a directory's name is never looked at.
Kind kind_of(std::string_view path);
// The snapshot's path with its ".bmp" or ".jpg" cut (where its side file goes).
std::string_view base_of(std::string_view path);

// The BMP file's bytes: 14-byte file header, 40-byte BITMAPINFOHEADER, rows bottom-up each
// padded with zeros to a multiple of 4 bytes.
std::vector<std::uint8_t> bmp_bytes(const std::uint8_t* bgr, int width, int height);

// 0, or -1 when the file cannot be created or written (the file is closed then).
int Snapshot_SaveToFileBMP(const char* path, const std::uint8_t* bgr, int width, int height);
int Snapshot_SaveToFileJPG(const char* path, const std::uint8_t* bgr, int width, int height);
// JPEG bytes into `out`: 0, or -1 after a compression error (`out` empty then).
int Snapshot_SaveToMemJPG(std::vector<std::uint8_t>& out, const std::uint8_t* bgr, int width, int height);

}  // namespace snapshot
