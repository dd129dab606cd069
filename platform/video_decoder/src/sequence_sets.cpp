#include "video_decoder/sequence_sets.h"

#include <algorithm>
#include <iterator>

#include "media/annexb.h"

namespace vdec {
namespace {

// Reads the bits of a NAL unit's payload MSB first, leaving out its emulation prevention
// bytes (the 03 after two zero bytes) as it goes. A read past the end fails the reader for
// good and yields 0.
class RbspReader {
 public:
  explicit RbspReader(std::span<const std::uint8_t> payload) : data_(payload) {}

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  void skip(int n) {
    for (int i = 0; i < n && ok_; ++i) bit();
  }
  // ue(v): Exp-Golomb; values beyond 32 bits fail.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    if (v > UINT32_MAX) ok_ = false;
    return static_cast<std::uint32_t>(v);
  }
  // se(v), only skipped here.
  void skip_se() { ue(); }
  // A value out of its range: the reading fails as a read past the end does.
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  std::uint32_t bit() {
    if (bit_ == 8) {
      if (!next_byte()) return 0;
    }
    return (byte_ >> (7 - bit_++)) & 1u;
  }
  bool next_byte() {
    if (at_ < data_.size() && zeros_ >= 2 && data_[at_] == 3) {
      ++at_;  // emulation prevention: not part of the payload
      zeros_ = 0;
    }
    if (at_ >= data_.size()) {
      ok_ = false;
      return false;
    }
    byte_ = data_[at_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bit_ = 0;
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  int zeros_ = 0;
  std::uint8_t byte_ = 0;
  int bit_ = 8;
  bool ok_ = true;
};

constexpr int kH264Sps = 7;
constexpr int kH265Sps = 33;

// Profiles whose SPS carries chroma format, bit depths and scaling lists.
bool h264_high_profile(std::uint32_t profile) {
  static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh);
}

void skip_h264_scaling_list(RbspReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      // delta_scale se(v), kept only to find the end of the list
      const std::int64_t code = r.ue();
      const std::int64_t delta = code & 1 ? (code + 1) / 2 : -(code / 2);
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
}

// The profile, tier and level of an H.265 SPS with max_sub_layers_minus1 sub-layers.
void skip_h265_profile_tier_level(RbspReader& r, std::uint32_t sub_layers_minus1) {
  r.skip(88);  // profile space, tier, profile, compatibility and constraint flags
  r.skip(8);   // general_level_idc
  bool profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
    profile_present[i] = r.bits(1);
    level_present[i] = r.bits(1);
  }
  if (sub_layers_minus1 > 0) r.skip(2 * static_cast<int>(8 - sub_layers_minus1));
  for (std::uint32_t i = 0; i < sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
}

// Sizes beyond any picture the decoders make fail the reading, before they are multiplied.
constexpr std::uint32_t kMaxSide = 1u << 16;

// H.264's hrd_parameters(), only skipped.
void skip_h264_hrd(RbspReader& r) {
  const std::uint32_t cpb_count = r.ue() + 1;
  if (cpb_count > 32) {
    r.fail();
    return;
  }
  r.skip(8);  // bit_rate_scale, cpb_size_scale
  for (std::uint32_t i = 0; i < cpb_count && r.ok(); ++i) {
    r.ue();     // bit_rate_value_minus1
    r.ue();     // cpb_size_value_minus1
    r.skip(1);  // cbr_flag
  }
  r.skip(20);  // the four delay and offset lengths
}

// max_dec_frame_buffering of an H.264 VUI (kMaxDpbPictures + 1 for any value beyond the
// limit), -1 when it does not give it (no bitstream_restriction_flag) or cannot be read.
int h264_vui_dpb_frames(RbspReader& r) {
  if (r.bits(1)) {                     // aspect_ratio_info_present_flag
    if (r.bits(8) == 255) r.skip(32);  // Extended_SAR: sar_width, sar_height
  }
  if (r.bits(1)) r.skip(1);     // overscan_info_present_flag, overscan_appropriate_flag
  if (r.bits(1)) {              // video_signal_type_present_flag
    r.skip(4);                  // video_format, video_full_range_flag
    if (r.bits(1)) r.skip(24);  // colour primaries, transfer characteristics, matrix
  }
  if (r.bits(1)) {  // chroma_loc_info_present_flag
    r.ue();
    r.ue();
  }
  if (r.bits(1)) r.skip(65);  // timing: num_units_in_tick, time_scale, fixed_frame_rate_flag
  const bool nal_hrd = r.bits(1);
  if (nal_hrd) skip_h264_hrd(r);
  const bool vcl_hrd = r.bits(1);
  if (vcl_hrd) skip_h264_hrd(r);
  if (nal_hrd || vcl_hrd) r.skip(1);   // low_delay_hrd_flag
  r.skip(1);                           // pic_struct_present_flag
  if (!r.bits(1)) return -1;           // bitstream_restriction_flag
  r.skip(1);                           // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 5; ++i) r.ue();  // byte and bit limits, motion vector lengths, num_reorder_frames
  const std::uint32_t frames = r.ue();
  if (!r.ok()) return -1;
  return static_cast<int>(std::min<std::uint32_t>(frames, kMaxDpbPictures + 1));
}

// MaxDpbFrames of an H.264 level for pictures of `frame_mbs` macroblocks (the level's
// MaxDpbMbs shared among them, 16 at most); 16 for a level it does not know.
int h264_level_dpb_frames(std::uint32_t level_idc, bool level_1b, std::uint32_t frame_mbs) {
  struct Level {
    std::uint32_t idc;
    std::uint32_t max_dpb_mbs;
  };
  static constexpr Level kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                                      {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                                      {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                                      {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  if (level_1b) level_idc = 9;
  for (const Level& l : kLevels)
    if (l.idc == level_idc)
      return static_cast<int>(std::min<std::uint32_t>(l.max_dpb_mbs / frame_mbs, kMaxDpbPictures));
  return kMaxDpbPictures;
}

}  // namespace

bool read_h264_sps(std::span<const std::uint8_t> nal, SequenceFormat& out) {
  if (nal.size() < 2) return false;
  RbspReader r(nal.subspan(1));
  const std::uint32_t profile = r.bits(8);
  const std::uint32_t constraints = r.bits(8);
  const std::uint32_t level_idc = r.bits(8);
  r.ue();  // seq_parameter_set_id
  std::uint32_t chroma = 1, depth_luma = 0, depth_chroma = 0;
  if (h264_high_profile(profile)) {
    chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) r.skip(1);  // separate_colour_plane_flag
    depth_luma = r.ue();
    depth_chroma = r.ue();
    r.skip(1);        // qpprime_y_zero_transform_bypass_flag
    if (r.bits(1)) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && r.ok(); ++i)
        if (r.bits(1)) skip_h264_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.skip(1);  // delta_pic_order_always_zero_flag
    r.skip_se();
    r.skip_se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.skip_se();
  }
  const std::uint32_t ref_frames = r.ue();  // max_num_ref_frames
  r.skip(1);                                // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t width_mbs = r.ue();
  const std::uint32_t height_map_units = r.ue();
  const std::uint32_t frame_mbs_only = r.bits(1);
  if (!r.ok() || width_mbs >= kMaxSide / 16 || height_map_units >= kMaxSide / 32 || depth_luma > 8 ||
      depth_chroma > 8 || ref_frames > static_cast<std::uint32_t>(kMaxDpbPictures))
    return false;
  const std::uint32_t frame_mbs = (width_mbs + 1) * (height_map_units + 1) * (2 - frame_mbs_only);
  // Level 1b: level_idc 11 with constraint_set3_flag, in the profiles that say it so.
  const bool level_1b = level_idc == 11 && (constraints & 0x10) && (profile == 66 || profile == 77 || profile == 88);
  int dpb = h264_level_dpb_frames(level_idc, level_1b, frame_mbs);
  if (!frame_mbs_only) r.skip(1);  // mb_adaptive_frame_field_flag
  r.skip(1);                       // direct_8x8_inference_flag
  if (r.bits(1)) {                 // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  // The VUI's own figure where it gives one; a VUI that cannot be read leaves the level's.
  if (r.bits(1) && r.ok()) {  // vui_parameters_present_flag
    if (const int vui = h264_vui_dpb_frames(r); vui >= 0) dpb = vui;
  }
  // A buffer shallower than its own reference frames says less than the decoder keeps.
  dpb = std::max(dpb, static_cast<int>(ref_frames));
  if (dpb > kMaxDpbPictures) return false;
  out.coded_width = static_cast<int>((width_mbs + 1) * 16);
  out.coded_height = static_cast<int>((height_map_units + 1) * (2 - frame_mbs_only) * 16);
  out.dpb_pictures = dpb;
  out.chroma_format = static_cast<int>(chroma);
  out.bit_depth_luma = static_cast<int>(depth_luma + 8);
  out.bit_depth_chroma = static_cast<int>(depth_chroma + 8);
  return true;
}

bool read_h265_sps(std::span<const std::uint8_t> nal, SequenceFormat& out) {
  if (nal.size() < 3) return false;
  RbspReader r(nal.subspan(2));
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t sub_layers_minus1 = r.bits(3);
  if (sub_layers_minus1 > 6) return false;
  r.skip(1);  // sps_temporal_id_nesting_flag
  skip_h265_profile_tier_level(r, sub_layers_minus1);
  r.ue();  // sps_seq_parameter_set_id
  const std::uint32_t chroma = r.ue();
  if (chroma > 3) return false;
  if (chroma == 3) r.skip(1);  // separate_colour_plane_flag
  const std::uint32_t width = r.ue();
  const std::uint32_t height = r.ue();
  if (r.bits(1)) {  // conformance_window_flag: the cropping, which allocates nothing less
    for (int i = 0; i < 4; ++i) r.ue();
  }
  const std::uint32_t depth_luma = r.ue();
  const std::uint32_t depth_chroma = r.ue();
  r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  // The buffer of each sub-layer (of the highest alone without sub_layer_ordering_info);
  // the deepest is what the decoder keeps.
  std::uint32_t dpb = 0;
  for (std::uint32_t i = r.bits(1) ? 0 : sub_layers_minus1; i <= sub_layers_minus1 && r.ok(); ++i) {
    const std::uint32_t minus1 = r.ue();  // sps_max_dec_pic_buffering_minus1
    if (minus1 >= static_cast<std::uint32_t>(kMaxDpbPictures)) return false;
    dpb = std::max(dpb, minus1 + 1);
    r.ue();  // sps_max_num_reorder_pics
    r.ue();  // sps_max_latency_increase_plus1
  }
  if (!r.ok() || width > kMaxSide || height > kMaxSide || depth_luma > 8 || depth_chroma > 8) return false;
  out.dpb_pictures = static_cast<int>(dpb);
  out.coded_width = static_cast<int>(width);
  out.coded_height = static_cast<int>(height);
  out.chroma_format = static_cast<int>(chroma);
  out.bit_depth_luma = static_cast<int>(depth_luma + 8);
  out.bit_depth_chroma = static_cast<int>(depth_chroma + 8);
  return true;
}

bool read_sequences(bool h265, std::span<const std::uint8_t> unit, SequenceFormat& out) {
  out = SequenceFormat{};
  const std::size_t n = unit.size();
  std::size_t sc = media::find_start_code(unit, 0);
  while (sc < n) {
    const std::size_t begin = sc + 3;
    const std::size_t next = media::find_start_code(unit, begin);
    const std::span<const std::uint8_t> nal = unit.subspan(begin, next - begin);
    sc = next;
    if (nal.empty()) continue;
    const int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (type != (h265 ? kH265Sps : kH264Sps)) continue;
    SequenceFormat f;
    if (!(h265 ? read_h265_sps(nal, f) : read_h264_sps(nal, f))) return false;
    if (f.chroma_format != 1 || f.bit_depth_luma != 8 || f.bit_depth_chroma != 8) return false;
    out.coded_width = std::max(out.coded_width, f.coded_width);
    out.coded_height = std::max(out.coded_height, f.coded_height);
    out.dpb_pictures = std::max(out.dpb_pictures, f.dpb_pictures);
    out.chroma_format = f.chroma_format;
    out.bit_depth_luma = f.bit_depth_luma;
    out.bit_depth_chroma = f.bit_depth_chroma;
  }
  return true;
}

bool sequences_within(bool h265, std::span<const std::uint8_t> unit, int width, int height, SequenceFormat& out) {
  return read_sequences(h265, unit, out) && out.coded_width <= std::max(width, 0) + kBlockSlack &&
         out.coded_height <= std::max(height, 0) + kBlockSlack;
}

}  // namespace vdec
