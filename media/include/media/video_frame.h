// Video frames: MediaFrameHead (12 bytes) + VideoFrameHead (28 bytes) + an Annex-B
// picture. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/bytes.h"
#include "media/media_frame_head.h"

namespace media {

inline constexpr std::size_t kVideoFrameHeadSize = 28;
inline constexpr std::size_t kVideoHeadTotal = kMediaFrameHeadSize + kVideoFrameHeadSize;  // 40
// The producer assembles head and picture in a buffer of this size.
inline constexpr std::size_t kVideoBufferSize = 1048576;
inline constexpr std::size_t kMaxVideoPicture = kVideoBufferSize - kVideoHeadTotal;
// The producer always writes 30, whatever its configured rate.
inline constexpr std::uint8_t kProducerFrameRate = 30;

// Codec values: 3, 4, 5 H.264; 6, 7 H.265 (the producer passes on what it is given).
inline bool is_h264_codec(std::uint8_t c) { return c >= 3 && c <= 5; }
inline bool is_h265_codec(std::uint8_t c) { return c == 6 || c == 7; }

struct VideoFrameHead {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t producer_id = 1;
  std::uint8_t frame_rate = kProducerFrameRate;
  std::uint8_t codec = 0;
  std::uint8_t flags = 0;  // bit 0: picture upside down (render engine)
};

bool write_video_frame_head(bytes::Writer& w, const VideoFrameHead& h);
bool read_video_frame_head(bytes::Reader& r, VideoFrameHead& h);

struct VideoFrame {
  MediaFrameHead media;
  VideoFrameHead video;
  std::span<const std::uint8_t> picture;  // the bytes after the 40-byte head
};

// Writes the 40-byte head and the picture into `out`: the frame length, or -3 when they
// do not fit (nothing is to be sent then).
int write_video_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const VideoFrameHead& video,
                      std::span<const std::uint8_t> picture);
// 0, or -1 when the frame is shorter than its 40-byte head.
int read_video_frame(std::span<const std::uint8_t> frame, VideoFrame& out);

// The head the producer writes for a caller's picture (seconds now, producer id 1,
// frame rate 30, flags 0); width and height are kept to their low 16 bits.
struct ProducerVideoArgs {
  std::uint32_t seconds;
  std::uint32_t timestamp;
  int key;
  int width;
  int height;
  int codec;
};
int build_producer_video_frame(std::span<std::uint8_t> out, const ProducerVideoArgs& args,
                               std::span<const std::uint8_t> picture);

}  // namespace media
