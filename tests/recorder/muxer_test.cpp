// The MP4 file's writer hands the caller's bytes back when the call returns: the caller may
// reuse its buffer at once (the pumps reuse theirs), also while audio keeps video waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp4/muxer.h"

namespace {

std::vector<std::uint8_t> picture(int i) {
  // A start code, an IDR or non-IDR slice header byte, then a payload unique to the picture.
  std::vector<std::uint8_t> v = {0, 0, 0, 1, static_cast<std::uint8_t>(i % 10 == 0 ? 0x65 : 0x41)};
  std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  for (int k = 0; k < 3000; ++k) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v.push_back(static_cast<std::uint8_t>(x | 1));  // no zero bytes: no start code inside
  }
  return v;
}

TEST(Muxer, CallersBytesMayBeReusedWhenTheCallReturns) {
  const auto path = (std::filesystem::temp_directory_path() / ("muxer_test_" + std::to_string(::getpid()) + ".mp4"));
  // Baseline profile: the sample entry is written from these bytes without decoding them.
  const std::vector<std::uint8_t> sets = {0,    0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab,
                                          0xcd, 0, 0, 0, 1,    0x68, 0xce, 0x38, 0x80};
  dremon::VideoParams video;
  video.width = 64;
  video.height = 64;
  video.parameter_sets = sets;
  dremon::Muxer m;
  ASSERT_EQ(dremon::openMuxer(path.string(), video, m), 0);

  std::vector<std::uint8_t> buffer;  // one buffer for every call, as a pump keeps it
  std::vector<std::int16_t> pcm(480, 1000);
  for (int i = 0; i < 50; ++i) {
    buffer = picture(i);
    dremon::MuxedFrame f;
    f.data = buffer;
    f.timestamp = static_cast<std::uint32_t>(i * 40);
    f.key = i % 10 == 0;
    ASSERT_EQ(dremon::writeMuxedFrame(*m, f), 0);
    std::fill(buffer.begin(), buffer.end(), 0xEE);  // the caller moves on
    if (i % 3 == 0) {
      dremon::MuxedFrame a;
      a.kind = dremon::MediaKind::Audio;
      a.data = {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2};
      a.timestamp = static_cast<std::uint32_t>(i * 40);
      ASSERT_EQ(dremon::writeMuxedFrame(*m, a), 0);
    }
  }
  ASSERT_EQ(dremon::closeMuxer(m), 0);

  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  for (int i = 0; i < 50; ++i) {
    const auto p = picture(i);
    const std::string payload(p.begin() + 4, p.end());  // stored behind a length, not a start code
    EXPECT_NE(file.find(payload), std::string::npos) << "picture " << i;
  }
  EXPECT_EQ(file.find(std::string(64, '\xEE')), std::string::npos);
}

}  // namespace
