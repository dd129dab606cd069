// The 12-byte head before every I420 picture sent to the page on "/stream2.yuv",
// little-endian:
//   offset 0  u32  tag 0x32232323 (bytes 23 23 23 32, the characters ###2)
//   offset 4  u16  width in pixels
//   offset 6  u16  height in pixels
//   offset 8  u32  length in bytes of the I420 picture that follows (Y, then U, then V)
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw {

struct YuvFrameHeader {
  static constexpr std::uint32_t kTag = 0x32232323;
  static constexpr std::size_t kSize = 12;

  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t length = 0;
};

// Writes the head into the first YuvFrameHeader::kSize bytes of `out`.
void write_yuv_frame_header(std::uint8_t* out, const YuvFrameHeader& head);

}  // namespace gw
