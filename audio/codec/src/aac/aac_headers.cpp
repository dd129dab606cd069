/*
 * Parses the ADTS and ADIF transport headers of AAC-LC streams into header records, and writes the
 * AudioSpecificConfig bytes that open the spectral decoder. parse_adts_header reads the fixed
 * header, then, when a CRC is present, the start of each raw block, and checks that the whole
 * frame is in the buffer. parse_adif_header reads the ADIF id and one or more program config
 * elements. audio_specific_config then turns either a channel configuration or those merged
 * elements into config bytes. The codes -1, -3 and -4 equal AAC_ERR_INPUT, AAC_ERR_ADTS and
 * AAC_ERR_ADIF.
 */
#include "aac/aac_headers.h"

#include "aac/bits.h"

namespace audiocodec::aac {
namespace {

// Indexed by the 4-bit sampling frequency index; for example, index 8 gives 16000, and indices 12
// to 15 have no rate.
constexpr std::array<std::uint32_t, 12> kSamplingRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                          24000, 22050, 16000, 12000, 11025, 8000};
constexpr std::uint32_t kAdifId = 0x41444946;  // "ADIF"
constexpr unsigned kAotLC = 2;
constexpr unsigned kAotSBR = 5;
constexpr unsigned kSyncExtension = 0x2B7;

// Each element is a 1-bit CPE flag and a 4-bit tag; channels() counts a CPE as two channels.
void read_elements(BitReader& r, unsigned count, std::vector<ProgramConfig::Element>& out) {
  for (unsigned i = 0; i < count; ++i) {
    const bool cpe = r.get(1) != 0;
    out.push_back({cpe, r.get(4)});
  }
}

// Counts read early size the lists read after them. The reader's failure is not checked here;
// callers test r.ok() afterwards.
void read_pce(BitReader& r, ProgramConfig& p) {
  p.element_tag = r.get(4);
  p.object_type = r.get(2);
  p.sampling_index = r.get(4);
  const unsigned front = r.get(4), side = r.get(4), back = r.get(4);
  const unsigned lfe = r.get(2), assoc = r.get(3);
  p.cc_elements = r.get(4);
  if (r.get(1)) r.get(4);  // mono mixdown element number
  if (r.get(1)) r.get(4);  // stereo mixdown element number
  if (r.get(1)) r.get(3);  // matrix mixdown index, pseudo surround
  read_elements(r, front, p.front);
  read_elements(r, side, p.side);
  read_elements(r, back, p.back);
  for (unsigned i = 0; i < lfe; ++i) p.lfe.push_back(r.get(4));
  for (unsigned i = 0; i < assoc; ++i) p.assoc.push_back(r.get(4));
  for (unsigned i = 0; i < p.cc_elements; ++i) r.get(5);  // is_ind_sw, tag
  // The comment field starts on a byte boundary, and its length byte counts bytes, hence the
  // factor of 8.
  r.align();
  r.skip(8 * std::size_t{r.get(8)});  // comment field
}

void write_elements(BitWriter& w, const std::vector<ProgramConfig::Element>& elements) {
  for (const auto& e : elements) {
    w.put(1, e.is_cpe ? 1 : 0);
    w.put(4, e.tag);
  }
}

void write_ga_specific_config(BitWriter& w) {
  w.put(1, 0);  // frameLengthFlag: 1024 samples
  w.put(1, 0);  // dependsOnCoreCoder
  w.put(1, 0);  // extensionFlag
}

void write_no_sbr_extension(BitWriter& w) {
  w.put(11, kSyncExtension);
  w.put(5, kAotSBR);
  w.put(1, 0);  // sbrPresentFlag
  w.align();
}

}  // namespace

// Returns 0 for an index past the table, such as 13.
std::uint32_t sampling_rate(unsigned index) { return index < kSamplingRates.size() ? kSamplingRates[index] : 0; }

// Each LFE or single-channel element adds one channel and each CPE adds two; for example, one
// front CPE plus one LFE gives 3. Coupling and associated data elements add nothing.
int ProgramConfig::channels() const {
  int n = static_cast<int>(lfe.size());
  for (const auto* list : {&front, &side, &back})
    for (const auto& e : *list) n += e.is_cpe ? 2 : 1;
  return n;
}

int parse_adts_header(const std::uint8_t* bytes, std::size_t n, AdtsHeader& h) {
  BitReader r(bytes, n);
  if (r.get(12) != 0xFFF) return -3;
  r.get(1);  // ID: MPEG-4 or MPEG-2, decoded alike
  const unsigned layer = r.get(2);
  h.protection_absent = r.get(1) != 0;
  h.profile = r.get(2);
  h.sampling_index = r.get(4);
  r.get(1);  // private bit
  h.channel_config = r.get(3);
  r.get(2);  // original/copy, home
  r.get(2);  // copyright identification bit and start
  h.frame_length = r.get(13);
  r.get(11);  // buffer fullness
  h.raw_blocks = static_cast<int>(r.get(2)) + 1;
  // A truncated header reports -1 (more input needed) before any content check can report -3.
  if (!r.ok()) return -1;
  if (layer != 0 || h.profile != kProfileLC || h.sampling_index >= kSamplingRates.size()) return -3;
  h.header_length = kAdtsFixedHeaderSize;
  std::array<std::size_t, kMaxRawBlocks> positions{};
  if (!h.protection_absent) {
    // positions[0] stays 0 because block 0 starts right after the header.
    for (int i = 1; i < h.raw_blocks; ++i) positions[i] = r.get(16);
    r.get(16);  // CRC word, read and not checked
    // For example, 3 raw blocks add 2 * 2 + 2 = 6 bytes: two positions and the CRC word.
    h.header_length += 2 * static_cast<std::size_t>(h.raw_blocks - 1) + 2;
  }
  if (h.frame_length < h.header_length) return -3;
  // A frame longer than the buffer gives -1, so the caller can come back with more bytes.
  if (!r.ok() || n < h.frame_length) return -1;
  h.block_start[0] = h.header_length;
  for (int i = 1; i < h.raw_blocks; ++i) {
    if (h.protection_absent) break;
    // Positions count from the first raw data block; each block keeps a 16-bit CRC.
    const std::size_t at = h.header_length + positions[i];
    // Each block must start more than 2 bytes after the previous one, which leaves room for that
    // block's CRC, and must end with its own CRC inside the frame. Positions 0 and 2 are refused;
    // 0 and 100 are accepted.
    if (positions[i] <= positions[i - 1] + 2 || at + 2 > h.frame_length) return -3;
    h.block_start[i] = at;
  }
  return 0;
}

int parse_adif_header(const std::uint8_t* bytes, std::size_t n, AdifHeader& h) {
  BitReader r(bytes, n);
  if (r.get(32) != kAdifId) return -4;
  if (r.get(1)) r.skip(72);  // copyright id
  r.get(2);                  // original/copy, home
  // Bitstream type 0 means constant rate, and then every program config element is preceded by a
  // 20-bit buffer fullness.
  const bool constant_rate = r.get(1) == 0;
  r.get(23);  // bit rate
  const unsigned count = r.get(4) + 1;
  h.pces.clear();
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    if (constant_rate) r.get(20);  // buffer fullness
    ProgramConfig p;
    read_pce(r, p);
    h.pces.push_back(std::move(p));
  }
  if (!r.ok()) return -1;
  h.header_length = r.byte_pos();
  // pces is non-empty here: count is at least 1, and a reader that failed before the first element
  // already returned -1.
  h.sampling_index = h.pces.front().sampling_index;
  h.channels = 0;
  for (const auto& p : h.pces) {
    // Every element must be LC, carry no coupling and share the first element's sampling index;
    // the decoder later limits the channel sum to 1..2.
    if (p.object_type != kProfileLC || p.cc_elements != 0 || p.sampling_index != h.sampling_index) return -4;
    h.channels += p.channels();
  }
  if (h.sampling_index >= kSamplingRates.size()) return -4;
  return 0;
}

// Writes the object type (LC), sampling index and channel configuration; for example, mono at 16
// kHz is written as 2, 8 and 1.
std::vector<std::uint8_t> audio_specific_config(unsigned sampling_index, unsigned channel_config) {
  BitWriter w;
  w.put(5, kAotLC);
  w.put(4, sampling_index);
  w.put(4, channel_config);
  write_ga_specific_config(w);
  write_no_sbr_extension(w);
  return w.bytes();
}

// Channel configuration 0 makes the decoder read the channels from the embedded element. The lists
// of every ADIF element are merged into one, which takes the first element's tag.
std::vector<std::uint8_t> audio_specific_config(unsigned sampling_index, const std::vector<ProgramConfig>& pces) {
  ProgramConfig merged;
  for (const auto& p : pces) {
    merged.front.insert(merged.front.end(), p.front.begin(), p.front.end());
    merged.side.insert(merged.side.end(), p.side.begin(), p.side.end());
    merged.back.insert(merged.back.end(), p.back.begin(), p.back.end());
    merged.lfe.insert(merged.lfe.end(), p.lfe.begin(), p.lfe.end());
  }
  BitWriter w;
  w.put(5, kAotLC);
  w.put(4, sampling_index);
  w.put(4, 0);  // channels from the program config element
  write_ga_specific_config(w);
  w.put(4, pces.empty() ? 0 : pces.front().element_tag);
  w.put(2, kProfileLC);
  w.put(4, sampling_index);
  w.put(4, static_cast<std::uint32_t>(merged.front.size()));
  w.put(4, static_cast<std::uint32_t>(merged.side.size()));
  w.put(4, static_cast<std::uint32_t>(merged.back.size()));
  w.put(2, static_cast<std::uint32_t>(merged.lfe.size()));
  w.put(3, 0);  // associated data elements
  w.put(4, 0);  // coupling channel elements
  w.put(3, 0);  // no mono, stereo or matrix mixdown
  write_elements(w, merged.front);
  write_elements(w, merged.side);
  write_elements(w, merged.back);
  for (unsigned tag : merged.lfe) w.put(4, tag);
  w.align();
  w.put(8, 0);  // no comment
  write_no_sbr_extension(w);
  return w.bytes();
}

}  // namespace audiocodec::aac
