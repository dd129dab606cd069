// Where a picture goes in a window: the destination (a fixed rectangle or the window's
// client area) shrunk and centred to the picture's aspect ratio when asked, and the source
// (a fixed rectangle or the whole picture).
//
// Rectangles inside follow the GDI edges the drawing code was made for: right and bottom
// are inclusive, the client area being (0, 0, width - 1, height - 1). A fitted destination
// keeps its left (top) edge plus the shrunk width (height) as its right (bottom) edge, so
// a 720 x 1280 picture in a 1280 x 720 window covers x 437 to 842. They become SDL's
// (x, y, w, h) only at the end (place()).
#pragma once

#include "display/window_target.h"

namespace render::display {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Layout {
  bool fix_aspect = false;
  bool auto_fix_aspect = true;  // keep the ratio of pictures narrower than tall
  bool dest_fixed = false;
  Rect dest;
  bool src_fixed = false;
  Rect src;
};

struct Placement {
  platform::display::Rect src;
  platform::display::Rect dst;
};

// For a picture of pic_w x pic_h (already turned) in a window of win_w x win_h.
Placement place(int pic_w, int pic_h, int win_w, int win_h, const Layout& layout);

}  // namespace render::display
