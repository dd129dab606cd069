// The 12-byte head that starts every media frame (audio, video, GPS): all fields
// little-endian. A frame carries no length of its own; its length is that of the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/bytes.h"

namespace media {

inline constexpr std::size_t kMediaFrameHeadSize = 12;
inline constexpr std::size_t kKeyFlagOffset = 8;

struct MediaFrameHead {
  std::uint32_t seconds = 0;    // wall-clock seconds since 1970, low 32 bits
  std::uint32_t timestamp = 0;  // readers in this system take it as milliseconds
  std::uint8_t key = 0;         // key-frame flag; audio and GPS writers put 1
};

// Writes the 12 bytes (reserved ones 0); false when they do not fit.
bool write_media_frame_head(bytes::Writer& w, const MediaFrameHead& h);
// Reads the 12 bytes; false when the frame is shorter.
bool read_media_frame_head(bytes::Reader& r, MediaFrameHead& h);
std::optional<MediaFrameHead> read_media_frame_head(std::span<const std::uint8_t> frame);

// Low 32 bits of the current calendar time in seconds, as writers put it.
std::uint32_t wall_clock_seconds();

}  // namespace media
