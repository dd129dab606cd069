/*
 * Copies each pixel of a plane to its turned place in a packed buffer, reading source rows by
 * pitch so any row padding is skipped.
 */
#include "rotate.h"

#include <cstring>

namespace render::display {

void rotate_plane(const std::uint8_t* src, int pitch, int width, int height, int bytes, int turn,
                  std::vector<std::uint8_t>& out) {
  const std::size_t px = static_cast<std::size_t>(bytes);
  // The size is the same for every turn; only the row length out_w differs.
  out.resize(static_cast<std::size_t>(width) * height * px);
  const bool quarter = turn == 1 || turn == 3;
  const int out_w = quarter ? height : width;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(y) * pitch;
    for (int x = 0; x < width; ++x) {
      int ox, oy;
      switch (turn) {
        case 1:
          // For a 4 x 2 plane turned clockwise, pixel (0, 0) goes to column 1 of row 0, the top
          // right of the 2 x 4 result.
          ox = height - 1 - y;
          oy = x;
          break;  // clockwise
        case 3:
          ox = y;
          oy = width - 1 - x;
          break;  // counter-clockwise
        // Any turn other than 1 or 3 is taken as a half turn.
        default:
          ox = width - 1 - x;
          oy = height - 1 - y;
          break;  // half turn
      }
      std::memcpy(&out[(static_cast<std::size_t>(oy) * out_w + ox) * px], row + x * px, px);
    }
  }
}

}  // namespace render::display
