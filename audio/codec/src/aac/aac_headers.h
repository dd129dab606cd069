// The AAC transport headers (ISO/IEC 13818-7 / 14496-3): the ADTS frame header and the
// ADIF header with its program config elements, as this decoder accepts them, and the
// AudioSpecificConfig that hands the stream's layout to the spectral decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audiocodec::aac {

inline constexpr std::size_t kAdtsFixedHeaderSize = 7;
inline constexpr int kMaxRawBlocks = 4;
inline constexpr int kProfileLC = 1;

// The sampling rate of an index below 12, else 0.
std::uint32_t sampling_rate(unsigned index);

struct AdtsHeader {
  unsigned profile = 0;  // 0 Main, 1 LC, 2 SSR, 3 LTP
  unsigned sampling_index = 0;
  unsigned channel_config = 0;
  bool protection_absent = true;
  std::size_t frame_length = 0;   // header included
  int raw_blocks = 1;             // number_of_raw_data_blocks_in_frame + 1
  std::size_t header_length = 0;  // fixed and variable parts, positions and CRC word
  // Where each raw data block starts, counted from the frame's start (CRC-protected
  // frames of several blocks carry these; otherwise only the first is known).
  std::array<std::size_t, kMaxRawBlocks> block_start{};
};

// Parses the header at bytes[0..n): 0; -1 the header or the frame is not all there;
// -3 a header this decoder does not accept (layer, profile other than LC, sampling index,
// a frame length shorter than the header, block positions outside the frame).
int parse_adts_header(const std::uint8_t* bytes, std::size_t n, AdtsHeader& h);

// One program config element, as far as the decoder needs it.
struct ProgramConfig {
  unsigned element_tag = 0;
  unsigned object_type = 0;  // profile: 1 = LC
  unsigned sampling_index = 0;
  struct Element {
    bool is_cpe;
    unsigned tag;
  };
  std::vector<Element> front, side, back;
  std::vector<unsigned> lfe, assoc;
  unsigned cc_elements = 0;
  int channels() const;
};

struct AdifHeader {
  std::vector<ProgramConfig> pces;
  std::size_t header_length = 0;  // bytes, the last comment byte included
  unsigned sampling_index = 0;
  int channels = 0;
};

// Parses an ADIF header at bytes[0..n): 0; -1 not all there; -4 not accepted (1 to 16
// program config elements, all LC, without coupling channels, one sampling index below 12).
int parse_adif_header(const std::uint8_t* bytes, std::size_t n, AdifHeader& h);

// AudioSpecificConfig of an LC stream: with a channel configuration (1 or 2), or with
// configuration 0 and one program config element merging `pces`. Both announce that no
// spectral band replication follows, so the output rate stays the core rate.
std::vector<std::uint8_t> audio_specific_config(unsigned sampling_index, unsigned channel_config);
std::vector<std::uint8_t> audio_specific_config(unsigned sampling_index, const std::vector<ProgramConfig>& pces);

}  // namespace audiocodec::aac
