/*
 * Writes and reads the 12-byte head that starts every media frame: seconds, timestamp, a key-frame
 * byte and three reserved bytes, all little-endian.
 */
#include "media/media_frame_head.h"

#include <ctime>

namespace media {

bool write_media_frame_head(bytes::Writer& w, const MediaFrameHead& h) {
  w.le32(h.seconds);    // 0: wall-clock seconds
  w.le32(h.timestamp);  // 4: timestamp
  w.u8(h.key);          // 8: key-frame flag
  w.zeros(3);           // 9: reserved
  return w.ok();
}

bool read_media_frame_head(bytes::Reader& r, MediaFrameHead& h) {
  r.le32(h.seconds);
  r.le32(h.timestamp);
  r.u8(h.key);
  r.skip(3);
  return r.ok();
}

std::optional<MediaFrameHead> read_media_frame_head(std::span<const std::uint8_t> frame) {
  bytes::Reader r(frame);
  MediaFrameHead h;
  // Returns nothing when the reader fails, for example on a frame shorter than the head.
  if (!read_media_frame_head(r, h)) return std::nullopt;
  return h;
}

std::uint32_t wall_clock_seconds() {
  // The time_t value keeps only its low 32 bits.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
}

}  // namespace media
