// The pieces of a video-only FLV stream (FLV version 1), written field by field through
// media::bytes::Appender. Multi-byte fields are big-endian. Each writer appends to a byte
// vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "flv/annexb.h"

namespace gw::flv {

inline constexpr std::size_t kFileHeaderSize = 13;  // with PreviousTagSize0
inline constexpr std::size_t kTagHeaderSize = 11;
inline constexpr std::size_t kTagTrailerSize = 4;  // previous-tag-size
inline constexpr std::size_t kMetaDataSize = 159;
inline constexpr std::size_t kMaxTagData = 0xFFFFFF;  // 24-bit data size
inline constexpr std::uint8_t kTagScript = 18;
inline constexpr std::uint8_t kTagVideo = 9;
inline constexpr std::uint8_t kCodecAvc = 7;

// The 13 bytes that start the stream: "FLV", version 1, video only, header size 9,
// PreviousTagSize0 0.
void write_file_header(std::vector<std::uint8_t>& out);

// Tag framing: begin_tag appends the 11-byte tag header with a zero data size and returns
// where it starts; end_tag patches the data size from what was appended since and appends
// previous-tag-size. False when the data exceeds the 24-bit size (the tag is then removed).
// The 32-bit timestamp goes out as bits 23..0 followed by the extended byte, bits 31..24.
std::size_t begin_tag(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t timestamp);
bool end_tag(std::vector<std::uint8_t>& out, std::size_t tag_start);

struct StreamInfo {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t frame_rate = 0;
};

// AMF0 "onMetaData" script data (159 bytes).
void write_metadata(std::vector<std::uint8_t>& out, const StreamInfo& info);

// AVC sequence-header video data: AVCDecoderConfigurationRecord with one SPS and one PPS
// and 4-byte NAL lengths. The caller checks valid_sps / valid_pps first.
void write_avc_sequence_header(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps,
                               std::span<const std::uint8_t> pps);
// An SPS carries profile, compatibility and level in bytes 1-3; both lengths travel in
// 16 bits.
bool valid_sps(std::span<const std::uint8_t> sps);
bool valid_pps(std::span<const std::uint8_t> pps);

// AVC NALU video data for one picture: frame type and codec, packet type 1, composition
// time, then each unit with a 4-byte length.
void write_avc_nalu_head(std::vector<std::uint8_t>& out, bool key, std::uint32_t composition_ms);
void write_avc_nalu(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal);

}  // namespace gw::flv
