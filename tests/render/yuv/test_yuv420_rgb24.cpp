// I420 to RGB24: the fixed-point results of known colours, the vector groups against the
// one-pixel path, whole rows at any width, the upside-down form, refused widths, and the
// distance to libswscale on decoded pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "media_fixture.h"
#include "yuv/yuv420_rgb24.h"
#include "yuv_paths.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// A width x height I420 picture with chroma rows of (width + 1) / 2 samples.
struct Picture {
  int width;
  int height;
  int cw;
  Bytes y, u, v;
  Picture(int w, int h) : width(w), height(h), cw((w + 1) / 2) {
    y.resize(static_cast<std::size_t>(w) * h);
    u.resize(static_cast<std::size_t>(cw) * ((h + 1) / 2));
    v.resize(u.size());
  }
  Bytes convert(int sign = 1) const {
    Bytes out(static_cast<std::size_t>(width) * height * 3, 0xAA);  // exact size: ASan sees any overrun
    EXPECT_EQ(Yuv420ToRgb24(y.data(), width, u.data(), v.data(), cw, out.data(), width, sign * height), 0);
    return out;
  }
};

struct Colour {
  std::uint8_t y, u, v;
  std::uint8_t b, g, r;
};

TEST(Yuv420ToRgb24, KnownColoursInGroupsAndTail) {
  const Colour table[] = {
      {16, 128, 128, 0, 0, 0},         // black
      {235, 128, 128, 255, 255, 255},  // 219 x 1.1689 = 255.9, clamped
      {81, 90, 240, 0, 0, 254},        // red
      {145, 54, 34, 0, 255, 0},        // green
  };
  for (const Colour& c : table) {
    Picture p(17, 2);  // two groups of 8 and one pixel of tail per row
    std::fill(p.y.begin(), p.y.end(), c.y);
    std::fill(p.u.begin(), p.u.end(), c.u);
    std::fill(p.v.begin(), p.v.end(), c.v);
    const Bytes out = p.convert();
    for (std::size_t i = 0; i < out.size(); i += 3)
      ASSERT_EQ((std::vector<int>{out[i], out[i + 1], out[i + 2]}), (std::vector<int>{c.b, c.g, c.r}))
          << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v) << " at pixel " << i / 3;
  }
}

// The fixed-point arithmetic written out with its own constants (not the converter's), for
// every Y, U and V: one 512 x 128 picture per U value, V along the chroma columns, and the
// 64 luma values of each chroma row's four pixels per block reaching all 256.
TEST(Yuv420ToRgb24, EveryColourFollowsTheFixedPointArithmetic) {
  const auto hi = [](int a, int c) { return (a * c) >> 16; };  // high half of the signed product
  const auto clamp = [](int x) { return std::clamp(x, 0, 255); };
  Picture p(512, 128);
  for (int x = 0; x < 512; ++x)
    for (int row = 0; row < 128; ++row)
      p.y[static_cast<std::size_t>(row) * 512 + x] = static_cast<std::uint8_t>(4 * (row / 2) + (row % 2) * 2 + x % 2);
  for (int c = 0; c < 256; ++c)
    for (int r = 0; r < 64; ++r) p.v[static_cast<std::size_t>(r) * 256 + c] = static_cast<std::uint8_t>(c);
  for (int U = 0; U < 256; ++U) {
    std::fill(p.u.begin(), p.u.end(), static_cast<std::uint8_t>(U));
    const Bytes out = p.convert();
    for (std::size_t i = 0; i < p.y.size(); ++i) {
      const int Y = p.y[i], V = p.v[(i / 512 / 2) * 256 + (i % 512) / 2];
      const int y = std::max(Y - 16, 0) * 8, u = (U - 128) * 8, v = (V - 128) * 8;
      const int yy = hi(y, 9576);
      const int want[3] = {clamp(yy + hi(u, 16591)), clamp(yy + (hi(u, -3218) + hi(v, -6686))),
                           clamp(yy + hi(v, 13123))};
      ASSERT_TRUE(out[3 * i] == want[0] && out[3 * i + 1] == want[1] && out[3 * i + 2] == want[2])
          << "Y " << Y << " U " << U << " V " << V << ": B G R " << int(out[3 * i]) << " " << int(out[3 * i + 1]) << " "
          << int(out[3 * i + 2]) << ", want " << want[0] << " " << want[1] << " " << want[2];
    }
  }
}

Picture random_picture(int w, int h, unsigned seed) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (Bytes* plane : {&p.y, &p.u, &p.v})
    for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
  return p;
}

// Each vector path, at widths that end in every kind of remainder, gives each pixel the
// bytes of the one-pixel path (a one-pixel row has no group to go through).
TEST(Yuv420ToRgb24, EveryPathMatchesTheOnePixelPath) {
  std::vector<yuvrgb::Path> paths = {yuvrgb::Path::kBaseline};
  if (yuvrgb::wide_available()) paths.push_back(yuvrgb::Path::kWide);
  for (yuvrgb::Path path : paths) {
    for (int w : {1, 7, 8, 12, 31, 32, 37, 64, 77, 100}) {
      const Picture p = random_picture(w, 2, 1000u + w);
      for (int row = 0; row < p.height; ++row) {
        Bytes out(static_cast<std::size_t>(w) * 3, 0xAA);
        const std::size_t c = static_cast<std::size_t>(row / 2) * p.cw;
        yuvrgb::convert_row(&p.y[static_cast<std::size_t>(row) * w], &p.u[c], &p.v[c], out.data(), w, path);
        for (int x = 0; x < w; ++x) {
          std::uint8_t one[3];
          yuvrgb::convert_row(&p.y[static_cast<std::size_t>(row) * w + x], &p.u[c + x / 2], &p.v[c + x / 2], one, 1,
                              yuvrgb::Path::kBaseline);
          ASSERT_TRUE(out[3 * x] == one[0] && out[3 * x + 1] == one[1] && out[3 * x + 2] == one[2])
              << (path == yuvrgb::Path::kWide ? "wide" : "baseline") << " width " << w << " pixel (" << x << ", " << row
              << ")";
        }
      }
    }
  }
}

TEST(Yuv420ToRgb24, NegativeHeightReadsTheSourceFromItsLastRow) {
  const Picture p = random_picture(21, 6, 7);
  const Bytes up = p.convert(1);
  const Bytes down = p.convert(-1);
  const std::size_t row = 21 * 3;
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(std::equal(down.begin() + i * row, down.begin() + (i + 1) * row, up.begin() + (5 - i) * row))
        << "output row " << i;
}

TEST(Yuv420ToRgb24, RefusesMissingPlanesAndWidthsOver15360) {
  Picture wide(kYuvMaxWidth + 1, 2);
  Bytes out(static_cast<std::size_t>(kYuvMaxWidth + 1) * 2 * 3);
  EXPECT_EQ(
      Yuv420ToRgb24(wide.y.data(), wide.width, wide.u.data(), wide.v.data(), wide.cw, out.data(), kYuvMaxWidth + 1, 2),
      -1);
  EXPECT_EQ(
      Yuv420ToRgb24(wide.y.data(), wide.width, wide.u.data(), wide.v.data(), wide.cw, out.data(), kYuvMaxWidth, 2), 0);
  EXPECT_EQ(Yuv420ToRgb24(nullptr, 16, wide.u.data(), wide.v.data(), 8, out.data(), 16, 2), -1);
  EXPECT_EQ(Yuv420ToRgb24(wide.y.data(), 16, wide.u.data(), wide.v.data(), 8, nullptr, 16, 2), -1);
}

// Measured against libswscale (BT.601 limited range, accurate and bit-exact rounding):
// luma below 16 is clamped to black first by this converter's arithmetic (libswscale
// extrapolates below black, up to about 20 apart there), so those pixels are left out; on
// the others libswscale's own rounding puts about one byte in a thousand 3 apart.
TEST(Yuv420ToRgb24, CloseToLibswscaleOnDecodedPictures) {
  const rendertest::Clip clip = rendertest::make_clip({});
  ASSERT_EQ(clip.pictures.size(), 50u);
  const int w = clip.width;
  const int h = clip.height;
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  long counted = 0;
  long over_two = 0;
  int worst = 0;
  for (const auto& pic : clip.pictures) {
    const std::uint8_t* y = pic.data();
    const std::uint8_t* u = y + w * h;
    const std::uint8_t* v = u + (w / 2) * (h / 2);
    Bytes ours(static_cast<std::size_t>(w) * h * 3);
    Bytes theirs(ours.size());
    ASSERT_EQ(Yuv420ToRgb24(y, w, u, v, w / 2, ours.data(), w, h), 0);
    const std::uint8_t* src[3] = {y, u, v};
    const int src_stride[3] = {w, w / 2, w / 2};
    std::uint8_t* dst[1] = {theirs.data()};
    const int dst_stride[1] = {w * 3};
    ASSERT_EQ(sws_scale(sws, src, src_stride, 0, h, dst, dst_stride), h);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (y[i / 3] < 16) continue;
      const int d = std::abs(int(ours[i]) - int(theirs[i]));
      worst = std::max(worst, d);
      over_two += d > 2;
      ++counted;
    }
  }
  sws_freeContext(sws);
  std::printf("against libswscale: largest difference %d, %ld of %ld bytes more than 2 apart\n", worst, over_two,
              counted);
  EXPECT_LE(worst, 3);
  EXPECT_LT(over_two * 500, counted);
}

}  // namespace
