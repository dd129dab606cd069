// Where a picture goes in a window, and quarter turns of its planes.
#include <gtest/gtest.h>

#include "display/geometry.h"
#include "rotate.h"

namespace {

using render::display::Layout;
using render::display::place;

// Each case gives a picture size, a window size and a layout, plus the source and destination
// rectangles place() must return.
struct Case {
  const char* what;
  int pic_w, pic_h, win_w, win_h;
  Layout layout;
  platform::display::Rect src, dst;
};

// Each helper starts from a default Layout and changes only the fields it needs.
Layout fixed_aspect() {
  Layout l;
  l.fix_aspect = true;
  return l;
}
Layout no_fit() {
  Layout l;
  l.auto_fix_aspect = false;
  return l;
}
Layout dest(int x, int y, int w, int h, bool fix = false) {
  Layout l;
  l.fix_aspect = fix;
  l.dest_fixed = true;
  l.dest = {x, y, w, h};
  return l;
}
Layout source(int x, int y, int w, int h) {
  Layout l;
  l.src_fixed = true;
  l.src = {x, y, w, h};
  return l;
}

TEST(DisplayGeometry, FitRectanglesAndEdges) {
  // Auto fitting changes only the pictures taller than wide, while fix_aspect fits any picture. In
  // every fitted case the size is one more than the exact ratio (405 becomes 406, 960 becomes 961,
  // 180 becomes 181, 300 becomes 301), and the offset is half the leftover rounded up. For
  // example, (1280-961)/2 = 159.5 gives 160. A fixed source running past the picture is clipped to
  // its edge: 640-600 gives 40 and 480-400 gives 80.
  const Case cases[] = {
      {"portrait, auto fit: x 437 to 842", 720, 1280, 1280, 720, {}, {0, 0, 720, 1280}, {437, 0, 406, 720}},
      {"landscape, auto fit leaves it whole", 640, 480, 1280, 720, {}, {0, 0, 640, 480}, {0, 0, 1280, 720}},
      {"landscape, fixed ratio: narrower", 640, 480, 1280, 720, fixed_aspect(), {0, 0, 640, 480}, {160, 0, 961, 720}},
      {"wide picture, fixed ratio: lower", 1280, 360, 640, 480, fixed_aspect(), {0, 0, 1280, 360}, {0, 150, 640, 181}},
      {"portrait, no fitting", 720, 1280, 1280, 720, no_fit(), {0, 0, 720, 1280}, {0, 0, 1280, 720}},
      {"turned 640x480, auto fit", 480, 640, 1280, 720, {}, {0, 0, 480, 640}, {370, 0, 541, 720}},
      {"fixed destination", 640, 480, 1280, 720, dest(100, 50, 320, 240), {0, 0, 640, 480}, {100, 50, 320, 240}},
      {"fixed destination, fitted",
       640,
       480,
       1280,
       720,
       dest(0, 0, 400, 400, true),
       {0, 0, 640, 480},
       {0, 50, 400, 301}},
      {"fixed source", 640, 480, 1280, 720, source(100, 100, 200, 100), {100, 100, 200, 100}, {0, 0, 1280, 720}},
      {"fixed source past the picture",
       640,
       480,
       1280,
       720,
       source(600, 400, 200, 200),
       {600, 400, 40, 80},
       {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    const auto p = place(c.pic_w, c.pic_h, c.win_w, c.win_h, c.layout);
    // std::tie compares all four fields at once, so a failure prints the whole rectangle.
    EXPECT_EQ(std::tie(p.src.x, p.src.y, p.src.w, p.src.h), std::tie(c.src.x, c.src.y, c.src.w, c.src.h)) << c.what;
    EXPECT_EQ(std::tie(p.dst.x, p.dst.y, p.dst.w, p.dst.h), std::tie(c.dst.x, c.dst.y, c.dst.w, c.dst.h)) << c.what;
  }
}

TEST(DisplayRotate, QuarterAndHalfTurns) {
  // 3 x 2, one byte a pixel:  1 2 3 / 4 5 6.
  const std::vector<std::uint8_t> pic = {1, 2, 3, 4, 5, 6};
  std::vector<std::uint8_t> out;
  // The arguments read as source, pitch in bytes, width, height, bytes a pixel, and clockwise
  // quarter turns, which is why 3 turns gives the counter-clockwise result.
  render::display::rotate_plane(pic.data(), 3, 3, 2, 1, 1, out);
  // Turning clockwise makes the left column, read bottom-up (4 then 1), the first row of the 2 x 3
  // result.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 1, 5, 2, 6, 3})) << "clockwise: 2 x 3";
  render::display::rotate_plane(pic.data(), 3, 3, 2, 1, 3, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 6, 2, 5, 1, 4})) << "counter-clockwise";
  render::display::rotate_plane(pic.data(), 3, 3, 2, 1, 2, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1}));
  // Two-byte pixels (NV12's pairs) move whole, and the pitch is honoured.
  const std::vector<std::uint8_t> pairs = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
  // The pitch is 6 while each row carries only 4 bytes of pixels, so the two zero bytes per row
  // must never show up in the output.
  render::display::rotate_plane(pairs.data(), 6, 2, 2, 2, 1, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{5, 6, 1, 2, 7, 8, 3, 4}));
}

}  // namespace
