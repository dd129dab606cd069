// Parameter sets of key frames and the profile and level they give the MP4 stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mp4/parameter_sets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Inserts emulation-prevention bytes as an encoder does.
Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};  // High profile, level 3.1
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
// Four-byte and three-byte start codes.
const Bytes k4 = {0, 0, 0, 1}, k3 = {0, 0, 1};

// A 40-byte head whose bytes look like a start code and an SPS: never searched.
Bytes frame_of(const Bytes& payload) {
  Bytes head(40, 0);
  // Bytes 20 to 23 hold a start code followed by 0x67; the tests begin searching at offset 40,
  // past this head.
  head[20] = 0, head[21] = 0, head[22] = 1, head[23] = 0x67;
  return cat({head, payload});
}

TEST(H264ParameterSets, FoundInThePayloadAfterThreeOrFourByteStartCodes) {
  for (const Bytes& between : {k4, k3}) {
    const Bytes f = frame_of(cat({k4, kSps, between, kPps, k3, kIdr}));
    Bytes out(64);
    int n = static_cast<int>(out.size());
    // The arguments are the frame, the search offset, the size, the NAL type, and the output
    // buffer. n goes in as the buffer's capacity and comes back as the length written.
    ASSERT_EQ(dremon::findH264ParameterSet(f.data(), 40, f.size(), 7, out.data(), &n), 0);
    // With three-byte start codes between units, the SPS still ends right before 00 00 01, and
    // none of those zeros are taken into it.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), cat({k4, kSps})) << "ends at the next start code";
    n = static_cast<int>(out.size());
    ASSERT_EQ(dremon::findH264ParameterSet(f.data(), 40, f.size(), 8, out.data(), &n), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), cat({k4, kPps}));
    // Capacity 5 is less than the 10 bytes of start code plus SPS, for which the test expects -3.
    n = 5;
    EXPECT_EQ(dremon::findH264ParameterSet(f.data(), 40, f.size(), 7, out.data(), &n), -3) << "no room";
  }
  const Bytes no_sps = frame_of(cat({k4, kPps, k3, kIdr}));
  Bytes out(64);
  int n = 64;
  // -1 means not found; the decoy at offset 20 lies before the search offset.
  EXPECT_EQ(dremon::findH264ParameterSet(no_sps.data(), 40, no_sps.size(), 7, out.data(), &n), -1)
      << "the head's look-alike is not searched";
  const auto pl = dremon::h264_profile_level(cat({k4, kSps, k4, kPps}));
  EXPECT_EQ(pl.profile, 100);
  EXPECT_EQ(pl.level, 31);
}

TEST(HevcParameterSets, VideoSequencePictureInOrderWithProfileAndLevelThroughEscapes) {
  const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
  // SPS: NAL head, sub-layers byte, profile 1, compatibility 60 00 00 00, constraints
  // 90 00 00 00 00 00, level 93: the zeros need emulation-prevention bytes.
  const Bytes sps =
      escape({0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 93, 0xA0});
  const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
  const Bytes idr = {0x26, 0x01, 0xAF, 0x09};
  const Bytes sei = {0x4E, 0x01, 0x05};
  // The SEI between the SPS and the PPS is skipped. Three-byte start codes in the input come out
  // as four-byte ones.
  const Bytes f = frame_of(cat({k4, vps, k4, sps, k3, sei, k4, pps, k3, idr}));
  const auto sets = dremon::findHevcParameterSets(f.data(), 40, f.size());
  ASSERT_TRUE(sets);
  EXPECT_EQ(*sets, cat({k4, vps, k4, sps, k4, pps})) << "each unit with a four-byte start code";
  const auto pl = dremon::hevc_profile_level(*sets);
  EXPECT_EQ(pl.profile, 1);
  EXPECT_EQ(pl.level, 93);

  const Bytes no_pps = frame_of(cat({k4, vps, k4, sps, k3, idr}));
  EXPECT_FALSE(dremon::findHevcParameterSets(no_pps.data(), 40, no_pps.size()));
  const Bytes pps_first = frame_of(cat({k4, pps, k4, vps, k4, sps, k3, idr}));
  // A PPS before the VPS fails even though all three units are present.
  EXPECT_FALSE(dremon::findHevcParameterSets(pps_first.data(), 40, pps_first.size())) << "order matters";
  // The test expects -99 as the profile from an empty input.
  EXPECT_EQ(dremon::hevc_profile_level({}).profile, -99);
}

}  // namespace
