#include "picture_copies.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "yuv/yuv420_rgb24.h"

namespace render {

namespace {

// 16 rows and columns of slack, as decoders may hand out pictures up to 16 larger than
// the size the stream announced.
std::size_t room(int width, int height) {
  return static_cast<std::size_t>(width + 16) * static_cast<std::size_t>(height + 16);
}

void copy_plane(std::uint8_t* dst, const std::uint8_t* src, int stride, int width, int height, bool turn) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* out = dst + static_cast<std::size_t>(row) * width;
    if (!turn) {
      std::memcpy(out, src + static_cast<std::ptrdiff_t>(row) * stride, width);
    } else {
      const std::uint8_t* in = src + static_cast<std::ptrdiff_t>(height - 1 - row) * stride;
      std::reverse_copy(in, in + width, out);
    }
  }
}

// NV12's interleaved chroma into the U and V planes, turned like copy_plane.
void split_chroma(std::uint8_t* u, std::uint8_t* v, const std::uint8_t* uv, int stride, int width, int height,
                  bool turn) {
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = uv + static_cast<std::ptrdiff_t>(turn ? height - 1 - row : row) * stride;
    std::uint8_t* ou = u + static_cast<std::size_t>(row) * width;
    std::uint8_t* ov = v + static_cast<std::size_t>(row) * width;
    for (int x = 0; x < width; ++x) {
      const int at = turn ? width - 1 - x : x;
      ou[at] = in[2 * x];
      ov[at] = in[2 * x + 1];
    }
  }
}

}  // namespace

bool PictureCopies::reserve(int width, int height) {
  try {
    const std::size_t pixels = room(width, height);
    std::vector<std::uint8_t> i420(pixels * 3 / 2);
    std::vector<std::uint8_t> rgb(pixels * 3);
    // Black: Y 16, U and V 128.
    std::fill(i420.begin(), i420.begin() + static_cast<std::ptrdiff_t>(pixels), 16);
    std::fill(i420.begin() + static_cast<std::ptrdiff_t>(pixels), i420.end(), 128);
    i420_.swap(i420);
    rgb_.swap(rgb);
  } catch (const std::bad_alloc&) {
    return false;
  }
  alloc_width_ = width;
  alloc_height_ = height;
  return true;
}

bool PictureCopies::store(const framedec::PictureView& p, bool turn) {
  // Made again for any change of width or height, not only of their product: with the
  // slack, 100 x 200 has less room than 50 x 400.
  if ((p.width != alloc_width_ || p.height != alloc_height_) && !reserve(p.width, p.height)) {
    width_ = height_ = 0;
    return false;
  }
  width_ = p.width;
  height_ = p.height;
  const int cw = width_ / 2;
  const int ch = height_ / 2;
  std::uint8_t* y = i420_.data();
  std::uint8_t* u = y + static_cast<std::size_t>(width_) * height_;
  std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
  copy_plane(y, p.y, p.y_stride, width_, height_, turn);
  if (p.nv12) {
    split_chroma(u, v, p.u, p.uv_stride, cw, ch, turn);
  } else {
    copy_plane(u, p.u, p.uv_stride, cw, ch, turn);
    copy_plane(v, p.v, p.uv_stride, cw, ch, turn);
  }
  return true;
}

void PictureCopies::make_rgb() {
  const std::uint8_t* y = i420_.data();
  const std::uint8_t* u = y + static_cast<std::size_t>(width_) * height_;
  const std::uint8_t* v = u + static_cast<std::size_t>(width_ / 2) * (height_ / 2);
  // With an odd size the converter's last column or row reads past the kept chroma; the
  // slack of the buffer keeps that inside it.
  Yuv420ToRgb24(y, width_, u, v, width_ / 2, rgb_.data(), width_, height_);
}

}  // namespace render
