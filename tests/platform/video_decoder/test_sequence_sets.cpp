// What the sequence parameter sets announce of a stream's picture buffer. The SPS below are
// x264's and x265's (320x240 unless said, ultrafast, no B-frames), some with one field
// rewritten by tests/peers/media/parameter_sets.py; the fields named beside each are
// FFmpeg's reading of it (trace_headers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_decoder/sequence_sets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Case {
  const char* name;
  bool h265;
  const char* sps;
  int dpb;  // -1: refused
};

const Case kCases[] = {
    // max_num_ref_frames and the VUI's max_dec_frame_buffering both 1, 4, 16
    {"x264 ref=1", false, "6742c00dda0507ec0440000003004000000c83c50aa8", 1},
    {"x264 ref=4", false, "6742c00dd94141fb011000000300100000030320f142a580", 4},
    {"x264 ref=16", false, "6742c016a6110507ec0440000003004000000c83c58b8460", 16},
    // Without a VUI, the level's MaxDpbFrames for the size: level 1.3 keeps 2376
    // macroblocks, 7 pictures of 300; level 4 at 1080p 32768, 4 of 8160.
    {"x264 ref=4, no VUI", false, "6742c00dd94141f9", 7},
    {"x264 1080p ref=1, no VUI", false, "6742c028da01e0089f95", 4},
    // A VUI buffer shallower than the reference frames: the decoder keeps those.
    {"x264 ref=4, max_dec_frame_buffering=2", false, "6742c00dd94141fb011000000300100000030320f142ae", 4},
    {"x264 max_dec_frame_buffering=17", false, "6742c00dd94141fb011000000300100000030320f142a128", -1},
    {"x264 max_num_ref_frames=17", false, "6742c00dd848141fb011000003000100000300320f142a58", -1},
    // sps_max_dec_pic_buffering_minus1 2, 4, 15
    {"x265 ref=1", true, "42010101600000030090000003000003003ca00a080f165ba4a4c2f0168080000003008000000c84", 3},
    {"x265 ref=4", true, "42010101600000030090000003000003003ca00a080f1659692930bc05a02000000300200000030321", 5},
    {"x265 ref=16", true, "420101006000000300900000030000030000a00a080f16584292930bc05a020000030002000003003210", 16},
    // Two sub-layers, minus1 4 and (rewritten) 1: the deeper one counts.
    {"x265 sub-layers", true,
     "42010201600000030090000003000003003c0000a00a080f165959532a5261780b4040000003004000000642", 5},
    {"x265 minus1=16", true, "42010101600000030090000003000003003ca00a080f16584692930bc05a020000030002000003003210",
     -1},
};

TEST(SequenceSets, PictureBufferOfEachCodec) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes nal = from_hex(c.sps);
    vdec::SequenceFormat f;
    const bool read = c.h265 ? vdec::read_h265_sps(nal, f) : vdec::read_h264_sps(nal, f);
    ASSERT_EQ(read, c.dpb >= 0);
    if (read) {
      EXPECT_EQ(f.dpb_pictures, c.dpb);
    }
    // The same NAL unit as an access unit of its own, behind a start code.
    Bytes unit = {0, 0, 0, 1};
    unit.insert(unit.end(), nal.begin(), nal.end());
    vdec::SequenceFormat all;
    EXPECT_EQ(vdec::read_sequences(c.h265, unit, all), c.dpb >= 0);
  }
}

// A unit's parameter sets together: the deepest buffer and the largest size among them;
// one that cannot be read refuses the whole unit; none at all announces nothing.
TEST(SequenceSets, AUnitAnnouncesItsDeepestAndLargest) {
  const auto unit = [](std::initializer_list<const char*> nals) {
    Bytes u;
    for (const char* n : nals) {
      const Bytes nal = from_hex(n);
      u.insert(u.end(), {0, 0, 1});
      u.insert(u.end(), nal.begin(), nal.end());
    }
    return u;
  };
  vdec::SequenceFormat f;
  ASSERT_TRUE(vdec::read_sequences(false, unit({kCases[2].sps, kCases[4].sps, kCases[0].sps}), f));
  EXPECT_EQ(f.dpb_pictures, 16);
  EXPECT_EQ(f.coded_width, 1920);
  EXPECT_EQ(f.coded_height, 1088);
  EXPECT_FALSE(vdec::read_sequences(false, unit({kCases[0].sps, kCases[6].sps}), f));
  ASSERT_TRUE(vdec::read_sequences(true, unit({"4001", "2601af"}), f));  // a VPS and a slice
  EXPECT_EQ(f.dpb_pictures, 0);
  EXPECT_EQ(f.coded_width, 0);
}

}  // namespace
