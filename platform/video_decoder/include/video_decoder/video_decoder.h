// The render library's built-in video decoders: one H.264 or H.265 decoder per stream,
// fed one Annex-B access unit per call, giving that unit's picture in the same call.
//
// Pictures are 8-bit 4:2:0 planes with their strides, already reduced by the stream's
// cropping. A picture stays valid until the next decode call or the decoder's end.
// Not thread-safe: one caller at a time per decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "video_decoder/sequence_sets.h"

namespace vdec {

// Codec types the engine asks for (its codec values 4 and 5 count as 3, 7 as 6).
inline constexpr int kTypeH264 = 3;
inline constexpr int kTypeH265 = 6;

struct Picture {
  int width = 0;
  int height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int y_stride = 0;
  int uv_stride = 0;  // U and V share one stride
  // The decoder's own frame behind the planes, for hold(); valid as the planes are.
  const void* frame = nullptr;
};

// A decoder's largest picture for a caller that does not know the stream's size (a decoder
// service): no limit of its own beyond what libavcodec decodes at all.
inline constexpr int kAnySize = 16384;

class VideoDecoder {
 public:
  // A decoder rounds a picture size up to its coding block: the stream's coded size may
  // pass the announced one by this much each way.
  static constexpr int kBlockSlack = vdec::kBlockSlack;

  // 0 with a decoder in `out`; -1 for a type other than 3 and 6, or when no decoder can be
  // made. width and height are the picture size the stream announces, and the largest it
  // may make: a unit whose parameter sets ask for a larger picture (coded size beyond
  // width and height plus kBlockSlack), or for other than 8-bit 4:2:0 samples, is refused
  // before any of it reaches the decoder, so it allocates nothing of that size.
  static int create(int type, int width, int height, std::unique_ptr<VideoDecoder>& out);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one access unit: 0 with the last picture it produced in `out`, -1 when it
  // produced none, the data was refused (its parameter sets too), or the picture is not
  // 8-bit 4:2:0. The decoder keeps no more pictures at once than the parameter sets of the
  // units so far announce (decoder_pictures of their deepest buffer): a unit whose slices
  // would need more gives none.
  int decode(const std::uint8_t* data, std::size_t length, Picture& out);

  // A reference that keeps the planes of `picture` valid past the next decode and the
  // decoder's end, until it is given to release (once, from any thread): a reference to
  // each buffer of the frame, as FFmpeg's own players keep the decoder's frames; null
  // when the frame's buffers are not reference-counted. A held picture is no longer the
  // decoder's: it takes other buffers of its pool for its next pictures meanwhile, and a
  // released one goes back to the pool while the pool keeps fewer than its most.
  static void* hold(const Picture& picture);
  static void release(void* held);

  int type() const { return type_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The deepest picture buffer the parameter sets of the units decoded so far announced:
  // the decoder keeps at most decoder_pictures of it at once, a unit whose slices would
  // need more giving no picture.
  int dpb_pictures() const;
  // The pictures it keeps now (held ones are their holders', not the decoder's), and those
  // with the free memory it keeps for its next pictures: never more than it may keep.
  int pictures_kept() const;
  int pictures_allocated() const;

 private:
  struct Impl;
  VideoDecoder(int type, int width, int height, std::unique_ptr<Impl> impl);

  int type_;
  int width_;
  int height_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdec
