// Quarter turns of a picture plane: 1 a quarter turn clockwise, 2 a half turn, 3 a quarter
// turn counter-clockwise. Pixels are `bytes` bytes wide (1 for a Y or U plane, 2 for NV12's
// UV pairs, 3 for B, G, R).
#pragma once

#include <cstdint>
#include <vector>

namespace render::display {

// The turned plane, rows packed (pitch = turned width x bytes); for turns 1 and 3 the
// turned width is the height.
void rotate_plane(const std::uint8_t* src, int pitch, int width, int height, int bytes, int turn,
                  std::vector<std::uint8_t>& out);

}  // namespace render::display
