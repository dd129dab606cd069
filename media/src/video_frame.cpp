/*
 * Lays out the 28-byte video head that follows the media head and reads it back. It also joins
 * both heads and the picture bytes into one frame. Reserved bytes are written as zero and skipped
 * on reading.
 */
#include "media/video_frame.h"

namespace media {

bool write_video_frame_head(bytes::Writer& w, const VideoFrameHead& h) {
  w.le16(h.width);        // 12: picture width
  w.le16(h.height);       // 14: picture height
  w.le16(h.producer_id);  // 16: producer id
  w.u8(h.frame_rate);     // 18: frame rate
  w.zeros(1);             // 19: reserved
  w.le32(0);              // 20: reserved
  w.le32(0);              // 24: reserved
  w.u8(h.codec);          // 28: video codec
  w.u8(h.flags);          // 29: flags
  w.zeros(2);             // 30: reserved
  w.le32(0);              // 32: reserved
  w.le32(0);              // 36: reserved
  return w.ok();
}

bool read_video_frame_head(bytes::Reader& r, VideoFrameHead& h) {
  r.le16(h.width);
  r.le16(h.height);
  r.le16(h.producer_id);
  r.u8(h.frame_rate);
  // Skips bytes 19 to 27, so codec is read at offset 28.
  r.skip(9);
  r.u8(h.codec);
  r.u8(h.flags);
  // Skips the reserved bytes 30 to 39, which ends the 40 bytes of the two heads.
  r.skip(10);
  return r.ok();
}

int write_video_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const VideoFrameHead& video,
                      std::span<const std::uint8_t> picture) {
  bytes::Writer w(out);
  write_media_frame_head(w, media);
  write_video_frame_head(w, video);
  w.bytes(picture);
  // Returns the frame size in bytes, or -3 when out cannot hold both heads and the picture.
  return w.ok() ? static_cast<int>(w.size()) : -3;
}

int read_video_frame(std::span<const std::uint8_t> frame, VideoFrame& out) {
  bytes::Reader r(frame);
  if (!read_media_frame_head(r, out.media) || !read_video_frame_head(r, out.video)) return -1;
  // The picture is a view into frame after kVideoHeadTotal bytes, not a copy, so it is valid only
  // while frame's storage lives.
  out.picture = frame.subspan(kVideoHeadTotal);
  return 0;
}

int build_producer_video_frame(std::span<std::uint8_t> out, const ProducerVideoArgs& a,
                               std::span<const std::uint8_t> picture) {
  const MediaFrameHead media{a.seconds, a.timestamp, static_cast<std::uint8_t>(a.key)};
  VideoFrameHead video;
  // Sizes keep their low 16 bits: 70000 -> 4464. producer_id, frame_rate and flags stay as a
  // default-constructed VideoFrameHead holds them.
  video.width = static_cast<std::uint16_t>(a.width);
  video.height = static_cast<std::uint16_t>(a.height);
  video.codec = static_cast<std::uint8_t>(a.codec);
  return write_video_frame(out, media, video, picture);
}

}  // namespace media
