#include "flv/flv_tags.h"

#include <bit>
#include <string_view>

#include "media/bytes.h"

namespace gw::flv {

using media::bytes::Appender;

void write_file_header(std::vector<std::uint8_t>& out) {
  Appender o(out);
  o.u8('F');
  o.u8('L');
  o.u8('V');
  o.u8(1);     // version
  o.u8(0x01);  // flags: video only
  o.be32(9);   // header size
  o.be32(0);   // PreviousTagSize0
}

std::size_t begin_tag(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t timestamp) {
  const std::size_t start = out.size();
  Appender o(out);
  o.u8(type);
  o.be24(0);                                         // data size, patched by end_tag
  o.be24(timestamp & 0xFFFFFF);                      // timestamp bits 23..0
  o.u8(static_cast<std::uint8_t>(timestamp >> 24));  // extended timestamp, bits 31..24
  o.be24(0);                                         // stream id
  return start;
}

bool end_tag(std::vector<std::uint8_t>& out, std::size_t tag_start) {
  const std::size_t data = out.size() - tag_start - kTagHeaderSize;
  if (data > kMaxTagData) {
    out.resize(tag_start);
    return false;
  }
  media::bytes::put_be24(out.data() + tag_start + 1, static_cast<std::uint32_t>(data));  // data size
  Appender(out).be32(static_cast<std::uint32_t>(data + kTagHeaderSize));                 // previous-tag-size
  return true;
}

namespace {

// IEEE-754 double, most significant byte first.
void amf_double(Appender& o, double x) {
  static_assert(sizeof(double) == 8);
  o.be64(std::bit_cast<std::uint64_t>(x));
}

void amf_name(Appender& o, std::string_view name) {
  o.be16(static_cast<std::uint16_t>(name.size()));
  o.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

void amf_number(Appender& o, std::string_view name, double value) {
  amf_name(o, name);
  o.u8(0x00);  // AMF0 number marker
  amf_double(o, value);
}

}  // namespace

void write_metadata(std::vector<std::uint8_t>& out, const StreamInfo& info) {
  Appender o(out);
  o.u8(0x02);  // AMF0 string marker
  amf_name(o, "onMetaData");
  o.u8(0x08);  // AMF0 ECMA array marker
  o.be32(7);   // entries
  amf_number(o, "duration", 0.0);
  amf_number(o, "width", info.width);
  amf_number(o, "height", info.height);
  amf_number(o, "videodatarate", 0.0);
  amf_number(o, "framerate", info.frame_rate);
  amf_number(o, "videocodecid", kCodecAvc);
  amf_number(o, "filesize", 0.0);
  o.be24(0x000009);  // object end: empty name and end marker
}

bool valid_sps(std::span<const std::uint8_t> sps) { return sps.size() >= 4 && sps.size() <= 0xFFFF; }
bool valid_pps(std::span<const std::uint8_t> pps) { return pps.size() >= 2 && pps.size() <= 0xFFFF; }

void write_avc_sequence_header(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps,
                               std::span<const std::uint8_t> pps) {
  Appender o(out);
  o.u8(0x10 | kCodecAvc);  // key frame, AVC
  o.u8(0x00);              // AVC sequence header
  o.be24(0);               // composition time
  o.u8(0x01);              // configurationVersion
  o.u8(sps[1]);            // AVCProfileIndication
  o.u8(sps[2]);            // profile_compatibility
  o.u8(sps[3]);            // AVCLevelIndication
  o.u8(0xFF);              // reserved bits, lengthSizeMinusOne = 3
  o.u8(0xE1);              // reserved bits, one SPS
  o.be16(static_cast<std::uint16_t>(sps.size()));
  o.bytes(sps);
  o.u8(0x01);  // one PPS
  o.be16(static_cast<std::uint16_t>(pps.size()));
  o.bytes(pps);
}

void write_avc_nalu_head(std::vector<std::uint8_t>& out, bool key, std::uint32_t composition_ms) {
  Appender o(out);
  o.u8(static_cast<std::uint8_t>((key ? 0x10 : 0x20) | kCodecAvc));  // key or inter frame, AVC
  o.u8(0x01);                                                        // AVC NALU
  o.be24(composition_ms & 0xFFFFFF);
}

void write_avc_nalu(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  Appender o(out);
  o.be32(static_cast<std::uint32_t>(nal.size()));
  o.bytes(nal);
}

}  // namespace gw::flv
