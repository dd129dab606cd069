// The heads of an AVI 1.0 (RIFF 'AVI ') file: the main header, stream headers, the two
// stream formats the recorder uses (BITMAPINFOHEADER, WAVEFORMATEX) and index entries.
// Every field little-endian, written one by one through media/bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/bytes.h"

namespace platform::avi {

// A four-character code as it stands in the file: first character in the low byte.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

inline constexpr std::uint32_t kKeyFrameFlag = 0x10;    // AVIIF_KEYFRAME in idx1
inline constexpr std::uint32_t kHasIndex = 0x10;        // AVIF_HASINDEX in avih
inline constexpr std::uint32_t kIsInterleaved = 0x100;  // AVIF_ISINTERLEAVED
inline constexpr std::size_t kMainHeaderSize = 56;      // avih payload
inline constexpr std::size_t kStreamHeaderSize = 56;    // strh payload
inline constexpr std::size_t kBitmapInfoHeaderSize = 40;
inline constexpr std::size_t kWaveFormatExSize = 18;
inline constexpr std::size_t kIndexEntrySize = 16;

struct MainHeader {
  std::uint32_t micro_sec_per_frame = 0;
  std::uint32_t max_bytes_per_sec = 0;
  std::uint32_t flags = kHasIndex | kIsInterleaved;
  std::uint32_t total_frames = 0;  // of the first video stream
  std::uint32_t streams = 0;
  std::uint32_t suggested_buffer_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct StreamHeader {
  std::uint32_t type = 0;     // 'vids' or 'auds'
  std::uint32_t handler = 0;  // codec FOURCC for video, 0 for PCM audio
  std::uint32_t scale = 1;
  std::uint32_t rate = 0;    // rate / scale = samples per second
  std::uint32_t length = 0;  // in samples of the stream (frames for video)
  std::uint32_t suggested_buffer_size = 0;
  std::uint32_t quality = 0xFFFFFFFF;  // default quality
  std::uint32_t sample_size = 0;       // 0: one chunk per sample (video); audio: block align
  std::int16_t frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;
};

struct IndexEntry {
  std::uint32_t chunk_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // of the chunk head, from the 'movi' type code
  std::uint32_t size = 0;    // payload bytes, pad byte not counted
};

bool write_main_header(media::bytes::Writer& w, const MainHeader& h);
bool write_stream_header(media::bytes::Writer& w, const StreamHeader& h);
bool write_index_entry(media::bytes::Writer& w, const IndexEntry& e);

// BITMAPINFOHEADER: 40 bytes, one plane, the rest 0.
std::vector<std::uint8_t> bitmap_info_header(std::int32_t width, std::int32_t height, std::uint16_t bit_count,
                                             std::uint32_t compression, std::uint32_t image_size);
// WAVEFORMATEX with no extra bytes (cbSize 0): 18 bytes.
std::vector<std::uint8_t> wave_format_ex(std::uint16_t format_tag, std::uint16_t channels,
                                         std::uint32_t samples_per_sec, std::uint32_t avg_bytes_per_sec,
                                         std::uint16_t block_align, std::uint16_t bits_per_sample);

// '00dc' for video, '01wb' for audio: the stream number in two decimal digits.
std::uint32_t chunk_id(int stream, bool video);

}  // namespace platform::avi
