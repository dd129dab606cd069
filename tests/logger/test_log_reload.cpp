// The running logger picks up a changed Log.properties after its check interval.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "vylog/vylog.h"
#include "writer_fixture.h"

namespace {

using vylog_test::VylogWriterTest;

std::atomic<std::int64_t> g_now{0};
std::int64_t fake_clock() { return g_now.load(); }

class VylogReload : public VylogWriterTest {
 protected:
  void SetUp() override {
    VylogWriterTest::SetUp();
    props = tmp / "Log.properties";
    write_props("level=low\nstyle=4\nflush=1\noutput=1\n", 1000000);
    cfg.load(props.c_str());
    cfg.set_file(file.c_str());
    g_now = 5000;
    log = open_logger();
    log->set_clock(&fake_clock);
  }

  void write_props(const std::string& keys, long mtime) {
    vylog_test::write_file(props, "[logger]\n" + keys);
    vylog_test::set_mtime(props, mtime);
  }

  std::string props;
  std::unique_ptr<Log_Impl> log;
};

TEST_F(VylogReload, LevelChangeTakesEffectAfterTheInterval) {
  ASSERT_EQ(log->config().level(), 7u);
  VYLOG_DEBUG(log.get(), "d1 dropped");  // the first message checks (nothing changed)

  write_props("level=debug\nstyle=4\nflush=1\nmaxsize=50000\ntitle=New\n", 1000003);
  g_now = 5010;  // ten seconds are not enough
  VYLOG_DEBUG(log.get(), "d2 dropped");
  EXPECT_EQ(log->config().level(), 7u);

  // A second change within the interval is picked up with the first. A call whose level
  // is off tests the level before anything else; one in 64 of them looks at the file.
  write_props("level=debug\nstyle=126\nflush=1\nmaxsize=50000\ntitle=New\n", 1000006);
  g_now = 5011;
  for (int i = 0; i < 64 && log->config().level() == 7u; ++i) VYLOG_DEBUG(log.get(), "d3 written");
  EXPECT_EQ(log->config().level(), 63u);
  EXPECT_EQ(log->config().console_level(), 63u);
  EXPECT_EQ(log->config().style(), 126u);
  // Only output, level, console_level, flush and style change while running.
  EXPECT_EQ(log->config().maxsize(), 0xA00000u);
  EXPECT_STREQ(log->config().title(), "Running Information");

  std::string text = content(*log);
  EXPECT_EQ(text.find("d1 dropped"), std::string::npos);
  EXPECT_EQ(text.find("d2 dropped"), std::string::npos);
  // The message that notices the change is the first one written, and written whole.
  EXPECT_NE(text.find("[DBG]"), std::string::npos);
  EXPECT_NE(text.find("d3 written"), std::string::npos) << text;
}

TEST_F(VylogReload, ConsoleLevelFollowsTheNewLevelNotTheFile) {
  VYLOG_ERROR(log.get(), "check");
  write_props("level=info\nconsole_level=2\n", 1000010);
  g_now = 6000;
  VYLOG_ERROR(log.get(), "check");
  EXPECT_EQ(log->config().level(), 15u);
  EXPECT_EQ(log->config().console_level(), 15u);
}

TEST_F(VylogReload, DeletingTheFileCountsAsAChange) {
  VYLOG_ERROR(log.get(), "check");
  ASSERT_TRUE(log->config().flush());
  unlink(props.c_str());
  g_now = 5011;
  VYLOG_ERROR(log.get(), "check");
  EXPECT_FALSE(log->config().flush());
  EXPECT_EQ(log->config().level(), 7u);
  EXPECT_EQ(log->config().style(), 4u);
  EXPECT_EQ(log->config().output(), 1u);
}

TEST_F(VylogReload, AClockGoingBackChecksNothing) {
  VYLOG_ERROR(log.get(), "check at 5000");
  write_props("level=debug\n", 1000020);
  g_now = 100;
  VYLOG_ERROR(log.get(), "check");
  EXPECT_EQ(log->config().level(), 7u);
  g_now = 5011;
  VYLOG_ERROR(log.get(), "check");
  EXPECT_EQ(log->config().level(), 63u);
}

TEST_F(VylogReload, OutputZeroFromTheFileSilencesTheLogger) {
  VYLOG_ERROR(log.get(), "e1 written");
  write_props("output=0\n", 1000030);
  g_now = 5011;
  VYLOG_ERROR(log.get(), "e2 dropped");
  VYLOG_ERROR(log.get(), "e3 dropped");
  std::string text = content(*log);
  EXPECT_NE(text.find("e1 written"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  // It still notices when the file gives it its output back.
  write_props("output=1\n", 1000040);
  g_now = 5022;
  VYLOG_ERROR(log.get(), "e4 written");
  text = content(*log);
  EXPECT_NE(text.find("e4 written"), std::string::npos);
}

}  // namespace
