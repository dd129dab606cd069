// The kept copies of an instance's last picture: I420 (what type-2 callbacks and refresh
// get) and 24-bit RGB (type-1 callbacks). The I420 copy is packed: the Y plane of
// width x height bytes, then U and V of (width / 2) x (height / 2) each; with an odd size
// the last chroma column or row is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framedec/frame_decoder.h"

namespace render {

class PictureCopies {
 public:
  // Room for a width x height picture, the I420 copy black; false when there is no memory.
  bool reserve(int width, int height);
  // Copies a decoded picture (NV12's chroma split into U and V), turned by 180 degrees
  // when asked (the decoder's own planes, which hold its reference pictures, are only
  // read). Buffers are made again when the width or the height changes; false when there
  // is no memory for them.
  bool store(const framedec::PictureView& picture, bool turn);
  // Converts the I420 copy into the RGB copy.
  void make_rgb();

  int width() const { return width_; }
  int height() const { return height_; }
  const std::uint8_t* i420() const { return i420_.data(); }
  int i420_size() const { return width_ * height_ + 2 * (width_ / 2) * (height_ / 2); }
  const std::uint8_t* rgb() const { return rgb_.data(); }
  int rgb_size() const { return width_ * height_ * 3; }

 private:
  std::vector<std::uint8_t> i420_;
  std::vector<std::uint8_t> rgb_;
  int width_ = 0;
  int height_ = 0;
  int alloc_width_ = 0;
  int alloc_height_ = 0;
};

}  // namespace render
