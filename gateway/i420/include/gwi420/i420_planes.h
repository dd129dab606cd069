// The three planes of a decoded 8-bit 4:2:0 picture as the render library hands them over,
// each row a stride after the one before, and their packing into the I420 bytes sent to
// the page: the Y plane of width x height bytes, then U and V of (width / 2) x (height / 2)
// each (with an odd size the last chroma column or row is not sent, as the render library's
// own I420 pictures leave it out).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw {

struct I420Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int y_stride = 0;
  int uv_stride = 0;  // U and V share one stride
};

// Bytes of a packed width x height picture.
std::size_t i420_size(int width, int height);

// The planes of a picture already packed at `data`.
I420Planes packed_i420_planes(const std::uint8_t* data, int width, int height);

// Writes the i420_size(width, height) bytes of the picture at `out`.
void pack_i420(const I420Planes& planes, int width, int height, std::uint8_t* out);

}  // namespace gw
