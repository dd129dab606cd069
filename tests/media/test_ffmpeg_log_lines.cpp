// FFmpeg's log calls made into lines: pieces joined, repeats and floods counted and told.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_log_lines.h"

namespace {

using Printed = std::vector<std::pair<int, std::string>>;
Printed printed_lines;  // what the destination was given, in order
std::chrono::steady_clock::time_point fake_now{std::chrono::seconds(100)};

void print(int level, const char* text) { printed_lines.emplace_back(level, text); }
std::chrono::steady_clock::time_point now() { return fake_now; }

void say(media::FfmpegLogLines& lines, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(media::FfmpegLogLines& lines, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lines.log(nullptr, level, format, args);
  va_end(args);
}

class FfmpegLogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { printed_lines.clear(); }
  media::FfmpegLogLines lines_{print, now};
};

TEST_F(FfmpegLogLinesTest, PiecesMakeOneLineOfErrorsAndWarningsOnly) {
  say(lines_, AV_LOG_WARNING, "Multiple frames ");
  EXPECT_TRUE(printed_lines.empty());
  say(lines_, AV_LOG_WARNING, "in %d packet.\r\n", 1);
  say(lines_, AV_LOG_INFO, "Stream #0:0: Audio: aac\n");
  say(lines_, AV_LOG_ERROR, "\r\n");
  // Text that never ends its line is not held without bound: it goes out once more than a
  // piece's worth (1023 bytes as formatted) has gathered.
  say(lines_, AV_LOG_ERROR, "%s", std::string(1500, 'x').c_str());
  EXPECT_EQ(printed_lines.size(), 1u);
  say(lines_, AV_LOG_ERROR, "yy");
  ASSERT_EQ(printed_lines.size(), 2u);
  EXPECT_EQ(printed_lines[0], (std::pair<int, std::string>{AV_LOG_WARNING, "Multiple frames in 1 packet."}));
  EXPECT_EQ(printed_lines[1], (std::pair<int, std::string>{AV_LOG_ERROR, std::string(1023, 'x') + "yy"}));
}

TEST_F(FfmpegLogLinesTest, RepeatsAndFloodsAreCountedAndToldBeforeTheNextLine) {
  for (int i = 0; i < 3; ++i) say(lines_, AV_LOG_ERROR, "same\n");
  say(lines_, AV_LOG_ERROR, "other\n");
  EXPECT_EQ(
      printed_lines,
      (Printed{{AV_LOG_ERROR, "same"}, {AV_LOG_INFO, "the last line came 2 more times."}, {AV_LOG_ERROR, "other"}}));

  // 2 lines went out in this second: 18 more may, the next 7 are left out.
  printed_lines.clear();
  for (int i = 0; i < 25; ++i) say(lines_, AV_LOG_WARNING, "frame %d broken\n", i);
  ASSERT_EQ(printed_lines.size(), 18u);
  EXPECT_EQ(printed_lines.back().second, "frame 17 broken");
  fake_now += std::chrono::milliseconds(999);
  say(lines_, AV_LOG_WARNING, "still this second\n");
  EXPECT_EQ(printed_lines.size(), 18u);
  fake_now += std::chrono::milliseconds(1);
  say(lines_, AV_LOG_WARNING, "next second\n");
  ASSERT_EQ(printed_lines.size(), 20u);
  EXPECT_EQ(printed_lines[18], (std::pair<int, std::string>{AV_LOG_INFO, "8 lines left out."}));
  EXPECT_EQ(printed_lines[19], (std::pair<int, std::string>{AV_LOG_WARNING, "next second"}));
}

}  // namespace
