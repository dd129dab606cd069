// AVI 1.0's 2 GiB: the recorder refuses the chunk that would pass it (shown on /dev/null,
// which takes 2 GiB at once), and Dremon's AVI writer goes on in the next file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avirecorder/avi_recorder.h"
#include "dremon_impl_glenmor.h"
#include "media/bytes.h"
#include "media/video_frame.h"
#include "recorder_state.h"

namespace {

std::vector<std::uint8_t> video_frame(std::size_t payload, bool key, std::uint32_t seconds, std::uint32_t ts,
                                      std::uint16_t width = 320, std::uint16_t height = 240, std::uint8_t rate = 25) {
  std::vector<std::uint8_t> f(media::kVideoHeadTotal + payload, 0x5A);
  media::VideoFrameHead v;
  v.width = width;
  v.height = height;
  v.frame_rate = rate;
  v.codec = 3;
  media::write_video_frame(f, {seconds, ts, static_cast<std::uint8_t>(key)}, v,
                           std::vector<std::uint8_t>(payload, 0x5A));
  return f;
}

TEST(AviRecorderLimit, TheChunkThatWouldPassTwoGibIsRefusedWithNothingWritten) {
  AviRecorder* rec = nullptr;
  ASSERT_EQ(AviRecorder_Open("/dev/null", &rec), 0);
  constexpr std::size_t kPayload = 1 << 20;
  // 2048 bytes of head, 8 + 1 MiB per chunk and 16 bytes of index per chunk fit 2 GiB:
  const std::uint64_t fit = ((1ull << 31) - 2048 - 8) / (8 + kPayload + 16);
  int rc = 0;
  std::uint64_t written = 0;
  // One frame, its timestamp moved on in place: 2 GiB of frames made one by one would spend
  // most of the test's time allocating and filling them.
  auto f = video_frame(kPayload, true, 1, 0);
  for (std::uint32_t i = 0; rc == 0 && i < fit + 10; ++i) {
    media::bytes::put_le32(f.data() + 4, i * 40);
    rc = AviRecorder_WriteVideo(rec, f.data(), static_cast<int>(f.size()));
    if (rc == 0) ++written;
  }
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(written, fit);
  const auto small = video_frame(16, true, 1, 0);
  EXPECT_EQ(AviRecorder_WriteVideo(rec, small.data(), static_cast<int>(small.size())), 0) << "what still fits goes in";
  EXPECT_EQ(AviRecorder_Close(rec), 0);
}

// Any one of frame rate, width and height changing alone ends the stream's file (-2, which
// makes the caller go on in the next file); the same format goes on being written.
TEST(AviRecorderFormat, EachOfRateWidthAndHeightAloneIsAChange) {
  const struct {
    const char* what;
    std::uint16_t width, height;
    std::uint8_t rate;
    int want;
  } cases[] = {
      {"same format", 320, 240, 25, 0},
      {"height alone", 320, 120, 25, -2},
      {"width alone", 160, 240, 25, -2},
      {"frame rate alone", 320, 240, 30, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AviRecorder* rec = nullptr;
    ASSERT_EQ(AviRecorder_Open("/dev/null", &rec), 0);
    const auto first = video_frame(100, true, 1, 0);
    ASSERT_EQ(AviRecorder_WriteVideo(rec, first.data(), static_cast<int>(first.size())), 0);
    const auto next = video_frame(100, true, 1, 40, c.width, c.height, c.rate);
    EXPECT_EQ(AviRecorder_WriteVideo(rec, next.data(), static_cast<int>(next.size())), c.want);
    EXPECT_EQ(AviRecorder_Close(rec), 0);
  }
}

TEST(AviRecorderLimit, DremonGoesOnInTheNextFileAtTheLimit) {
  char tmpl[] = "/tmp/dremonlimit.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  avirecorder::RecorderLibrary small_files;
  small_files.file_limit = 64 * 1024;
  avirecorder::use_recorder_library(&small_files);
  DremonImpl::Held held;
  {
    DremonImpl_Glenmor w;
    ASSERT_EQ(w.open((dir + "/clip.avi").c_str()), 0);
    std::vector<int> codes;
    for (std::uint32_t i = 0; i < 100; ++i) {
      const auto f = video_frame(2000, i % 5 == 0, 1000, i * 40);
      codes.push_back(w.pumpVideoFrame(f.data(), static_cast<int>(f.size())));
    }
    held = w.held();
    EXPECT_GT(held.index_bytes, 0u) << "the current file's index";
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.held().file_bytes, held.file_bytes) << "closing finishes what was counted";
    for (std::size_t i = 0; i < codes.size(); ++i)
      EXPECT_TRUE(codes[i] == 0 || codes[i] == -3) << "frame " << i << ": " << codes[i];
  }
  avirecorder::use_recorder_library(nullptr);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
    EXPECT_LE(e.file_size(), 64u * 1024) << names.back();
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 3u);  // 100 frames of 2 KB in files of 64 KiB
  std::uint64_t all = 0;
  for (const auto& n : names) all += std::filesystem::file_size(dir + "/" + n);
  EXPECT_EQ(held.file_bytes, all) << "the writer's count is every file of the recording";
  EXPECT_EQ(names[0], "clip.avi");
  EXPECT_EQ(names[1], "clip_1.avi");
  for (const auto& n : names) {  // every file finished: RIFF size patched, index at the end
    std::ifstream in(dir + "/" + n, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(b.size(), 2048u) << n;
    EXPECT_EQ(media::bytes::get_le32(b.data() + 4), b.size() - 8) << n;
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "AVI ") << n;
    const std::size_t idx = 2036 + 8 + media::bytes::get_le32(b.data() + 2040);
    EXPECT_EQ(
        std::string(b.begin() + static_cast<std::ptrdiff_t>(idx), b.begin() + static_cast<std::ptrdiff_t>(idx) + 4),
        "idx1")
        << n;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
