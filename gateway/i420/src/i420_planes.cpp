/*
 * Packs a picture's three planes, each read row by row at its own stride, into contiguous I420
 * bytes, and gives the size and plane pointers of a picture already packed that way. Both follow
 * one layout, so the planes of a packed buffer pack back to the same bytes.
 */
#include "gwi420/i420_planes.h"

#include <cstring>

namespace gw {

namespace {

// Rows that follow each other without a gap go in one copy.
std::uint8_t* copy_plane(std::uint8_t* out, const std::uint8_t* in, int stride, int width, int height) {
  const std::size_t row = static_cast<std::size_t>(width);
  if (stride == width) {
    std::memcpy(out, in, row * static_cast<std::size_t>(height));
    return out + row * static_cast<std::size_t>(height);
  }
  // Output rows are width bytes apart while input rows are stride apart, which drops any padding
  // at each row's end.
  for (int r = 0; r < height; ++r, out += row, in += stride) std::memcpy(out, in, row);
  return out;
}

}  // namespace

std::size_t i420_size(int width, int height) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  // Odd sizes drop the last chroma column and row: 5 x 3 gives 15 + 2 * (2 * 1) = 19 bytes.
  return w * h + 2 * (w / 2) * (h / 2);
}

I420Planes packed_i420_planes(const std::uint8_t* data, int width, int height) {
  I420Planes p;
  p.y = data;
  p.u = data + static_cast<std::size_t>(width) * height;
  p.v = p.u + static_cast<std::size_t>(width / 2) * (height / 2);
  p.y_stride = width;
  p.uv_stride = width / 2;
  return p;
}

void pack_i420(const I420Planes& planes, int width, int height, std::uint8_t* out) {
  out = copy_plane(out, planes.y, planes.y_stride, width, height);
  out = copy_plane(out, planes.u, planes.uv_stride, width / 2, height / 2);
  copy_plane(out, planes.v, planes.uv_stride, width / 2, height / 2);
}

}  // namespace gw
