#include "display/geometry.h"

#include <algorithm>
#include <cstdint>

namespace render::display {

namespace {

struct Box {
  int left, top, right, bottom;  // right and bottom inclusive
};

}  // namespace

Placement place(int pic_w, int pic_h, int win_w, int win_h, const Layout& l) {
  Box d = l.dest_fixed ? Box{l.dest.x, l.dest.y, l.dest.x + l.dest.width - 1, l.dest.y + l.dest.height - 1}
                       : Box{0, 0, win_w - 1, win_h - 1};
  const bool fit = l.fix_aspect || (l.auto_fix_aspect && pic_w < pic_h);
  if (fit && pic_w > 0 && pic_h > 0) {
    const std::int64_t w = d.right - d.left + 1;
    const std::int64_t h = d.bottom - d.top + 1;
    if (w * pic_h > h * pic_w) {
      // Wider than the picture: the width is shrunk, the difference split in two.
      const auto n = static_cast<int>(h * pic_w / pic_h);
      d.left += static_cast<int>((w - n) / 2);
      d.right = d.left + n;
    } else {
      const auto n = static_cast<int>(w * pic_h / pic_w);
      d.top += static_cast<int>((h - n) / 2);
      d.bottom = d.top + n;
    }
  }
  Placement p;
  p.dst = {d.left, d.top, d.right - d.left + 1, d.bottom - d.top + 1};
  if (l.src_fixed) {
    // The part of the fixed source that lies on the picture.
    const int x0 = std::clamp(l.src.x, 0, pic_w);
    const int y0 = std::clamp(l.src.y, 0, pic_h);
    const int x1 = std::clamp(l.src.x + l.src.width, x0, pic_w);
    const int y1 = std::clamp(l.src.y + l.src.height, y0, pic_h);
    p.src = {x0, y0, x1 - x0, y1 - y0};
  } else {
    p.src = {0, 0, pic_w, pic_h};
  }
  return p;
}

}  // namespace render::display
