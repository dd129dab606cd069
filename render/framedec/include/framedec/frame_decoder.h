// An external decoder object of a render instance: the decoder plug-in loader's or the
// shared-memory client's, one per instance in those decoding modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace framedec {

// A decoded picture: 8-bit 4:2:0 planes. I420: Y, U and V (U and V share uv_stride);
// NV12: Y and the interleaved UV pairs in `u` (v unused).
struct PictureView {
  int width = 0;
  int height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int y_stride = 0;
  int uv_stride = 0;
  bool nv12 = false;
  // The built-in decoder's picture, which a planes callback may hold past the delivery
  // (vdec::VideoDecoder::hold); none from external decoders, whose pictures go back to
  // them after delivery.
  const void* holdable = nullptr;
};

class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Decodes one video frame given from its VideoFrameHead on (the frame from offset 12):
  // 0 with the picture (valid until unlock() or the next decode), the frame's producer id
  // and the decoder's text; a negative code otherwise.
  virtual int decode(const std::uint8_t* data, std::size_t length, PictureView& out, int& producer,
                     std::string& text) = 0;
  // Hands the last picture back once it has been delivered.
  virtual void unlock() = 0;
};

}  // namespace framedec
