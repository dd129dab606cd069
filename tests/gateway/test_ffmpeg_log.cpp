// FFmpeg's lines in the gateway's log file, at a matching level, and not on stderr.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "app/ffmpeg_log.h"
#include "vylog/log_cfg.h"
#include "vylog/vylog.h"

namespace gw {
namespace {

TEST(FfmpegLog, ErrorsAndWarningsGoToTheLogFileAndNothingToStderr) {
  if (vylog_logger() != nullptr) GTEST_SKIP() << "needs a process without a logger";
  char dir_template[] = "/tmp/tw_ffmpeg_log_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir_template));
  const std::string dir = dir_template;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string file = dir + "/Tarnway.log";
  Log_Cfg_T cfg("Tarnway.log");
  cfg.set_output(1);
  cfg.set_file(file.c_str());
  cfg.set_level(63);
  cfg.set_head(false);
  cfg.set_flush(true);
  cfg.set_module(-1);
  ASSERT_EQ(0, VYLOG_OPEN(cfg));

  route_ffmpeg_log_to_logger();
  testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_ERROR, "Input buffer exhausted before END element found\n");
  av_log(nullptr, AV_LOG_WARNING, "Multiple frames ");  // a line in two pieces
  av_log(nullptr, AV_LOG_WARNING, "in a packet.\n");
  av_log(nullptr, AV_LOG_INFO, "Stream #0:0: Audio: aac\n");  // information: left out
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(std::string::npos, log.find("FFmpeg: Input buffer exhausted before END element found")) << log;
  EXPECT_NE(std::string::npos, log.find("FFmpeg: Multiple frames in a packet.")) << log;
  EXPECT_EQ(std::string::npos, log.find("Stream #0:0")) << log;
  // The media libraries find the route in place and keep it.
  EXPECT_TRUE(av_log_get_flags() & AV_LOG_SKIP_REPEATED);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gw
