/*
 * Serialises the AVI header structures field by field through media::bytes::Writer in their
 * on-disk order, and fills the fields the recorder never varies (padding granularity, priority,
 * language, start, initial frames, reserved words) with zeros. Each write_* function returns what
 * its last write call returned. The two format builders write into a vector already sized to the
 * exact structure length and return it. chunk_id builds a stream's chunk code from its number and
 * kind.
 */
#include "avi/avi_format.h"

namespace platform::avi {

bool write_main_header(media::bytes::Writer& w, const MainHeader& h) {
  w.le32(h.micro_sec_per_frame);
  w.le32(h.max_bytes_per_sec);
  w.le32(0);  // padding granularity
  w.le32(h.flags);
  w.le32(h.total_frames);
  w.le32(0);  // initial frames
  w.le32(h.streams);
  w.le32(h.suggested_buffer_size);
  w.le32(h.width);
  w.le32(h.height);
  // Ten 32-bit words make 40 bytes; these 16 reserved bytes bring the payload to the 56 of
  // kMainHeaderSize.
  return w.zeros(16);  // four reserved words
}

bool write_stream_header(media::bytes::Writer& w, const StreamHeader& h) {
  w.le32(h.type);
  w.le32(h.handler);
  w.le32(0);  // flags
  w.le16(0);  // priority
  w.le16(0);  // language
  w.le32(0);  // initial frames
  w.le32(h.scale);
  w.le32(h.rate);
  w.le32(0);  // start
  w.le32(h.length);
  w.le32(h.suggested_buffer_size);
  w.le32(h.quality);
  w.le32(h.sample_size);
  // The frame rectangle as four 16-bit values closes the 56-byte payload (12 + 4 + 32 + 8);
  // negative values are stored as their bit pattern.
  w.le16(static_cast<std::uint16_t>(h.frame_left));
  w.le16(static_cast<std::uint16_t>(h.frame_top));
  w.le16(static_cast<std::uint16_t>(h.frame_right));
  return w.le16(static_cast<std::uint16_t>(h.frame_bottom));
}

bool write_index_entry(media::bytes::Writer& w, const IndexEntry& e) {
  w.le32(e.chunk_id);
  w.le32(e.flags);
  w.le32(e.offset);
  return w.le32(e.size);
}

std::vector<std::uint8_t> bitmap_info_header(std::int32_t width, std::int32_t height, std::uint16_t bit_count,
                                             std::uint32_t compression, std::uint32_t image_size) {
  std::vector<std::uint8_t> out(kBitmapInfoHeaderSize);
  media::bytes::Writer w(out.data(), out.size());
  // The structure counts its own 40 bytes: 4 + 4 + 4 + 2 + 2 + 4 + 4 = 24, plus the 16 zero bytes
  // below.
  w.le32(kBitmapInfoHeaderSize);  // biSize
  w.le32(static_cast<std::uint32_t>(width));
  w.le32(static_cast<std::uint32_t>(height));
  w.le16(1);  // planes
  w.le16(bit_count);
  w.le32(compression);
  w.le32(image_size);
  w.zeros(16);  // pixels per metre x and y, colours used, colours important
  return out;
}

std::vector<std::uint8_t> wave_format_ex(std::uint16_t format_tag, std::uint16_t channels,
                                         std::uint32_t samples_per_sec, std::uint32_t avg_bytes_per_sec,
                                         std::uint16_t block_align, std::uint16_t bits_per_sample) {
  std::vector<std::uint8_t> out(kWaveFormatExSize);
  media::bytes::Writer w(out.data(), out.size());
  w.le16(format_tag);
  w.le16(channels);
  w.le32(samples_per_sec);
  w.le32(avg_bytes_per_sec);
  w.le16(block_align);
  w.le16(bits_per_sample);
  // 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18 bytes, matching kWaveFormatExSize.
  w.le16(0);  // cbSize: no extra format bytes
  return out;
}

// Only the last two decimal digits of the number are kept: stream 1 audio gives "01wb", stream 12
// video gives "12dc".
std::uint32_t chunk_id(int stream, bool video) {
  const char id[5] = {static_cast<char>('0' + stream / 10 % 10), static_cast<char>('0' + stream % 10),
                      video ? 'd' : 'w', video ? 'c' : 'b', 0};
  return fourcc(id);
}

}  // namespace platform::avi
