// The front ends and Logable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vylog/vylog.h"
#include "writer_fixture.h"

namespace {

using vylog_test::VylogWriterTest;

TEST_F(VylogWriterTest, ALevelThatIsOffFormatsNothing) {
  cfg.set_level(2);
  auto log = open_logger();
  int formatted = -1;
  VYLOG_DEBUG(log.get(), "abc%n", &formatted);
  EXPECT_EQ(formatted, -1);
  VYLOG_ERROR(log.get(), "abc%n", &formatted);
  EXPECT_EQ(formatted, 3);
}

TEST_F(VylogWriterTest, OutputZeroFormatsAndWritesNothing) {
  cfg.set_output(0);
  auto log = open_logger();
  int formatted = -1;
  VYLOG_ERROR(log.get(), "abc%n", &formatted);
  VYLOG_INFO(log.get(), "abc%n", &formatted);
  EXPECT_EQ(formatted, -1);
  EXPECT_FALSE(vylog_test::exists(file));
}

TEST_F(VylogWriterTest, FrontEndMessagesAreCutAt10239Bytes) {
  cfg.set_style(0x10);
  auto log = open_logger();
  const std::string big(12000, 'm');
  VYLOG_INFO(log.get(), "%s", big.c_str());
  EXPECT_EQ(content(*log), std::string(10239, 'm') + "\n");
}

TEST_F(VylogWriterTest, ErrorsReachTheDiskAtOnceOthersWaitForTheBuffer) {
  cfg.set_style(0x10);
  auto log = open_logger();
  VYLOG_INFO(log.get(), "info");
  VYLOG_DEBUG(log.get(), "debug");
  EXPECT_EQ(vylog_test::read_file(file), "");
  VYLOG_ERROR(log.get(), "error");
  EXPECT_EQ(vylog_test::read_file(file), "info\ndebug\nerror\n");
}

TEST_F(VylogWriterTest, FlushSettingWritesEveryLineAtOnce) {
  cfg.set_style(0x10);
  cfg.set_flush(true);
  auto log = open_logger();
  VYLOG_DEBUG(log.get(), "debug");
  EXPECT_EQ(vylog_test::read_file(file), "debug\n");
}

// The query answers what a debug call would do now, so that a caller skips only the work
// of a line that would not be written.
TEST_F(VylogWriterTest, DebugOnAnswersForTheLevelAndTheOutput) {
  EXPECT_FALSE(vylog_debug_on(nullptr));
  struct Case {
    std::uint32_t level, output;
    bool on;
  } cases[] = {{2, 1, false}, {2 | 8, 1, false}, {2 | 8 | 32, 1, true}, {63, 0, false}};
  for (const Case& c : cases) {
    cfg.set_level(c.level);
    cfg.set_output(c.output);
    auto log = open_logger();
    // Past the one call in 64 that looks at the settings file: every answer the same.
    for (int i = 0; i < 130; ++i) ASSERT_EQ(c.on, vylog_debug_on(log.get())) << c.level << " " << c.output << " " << i;
  }
}

TEST(VylogFrontEnds, NullLoggerDoesNothing) {
  int formatted = -1;
  VYLOG_ERROR(nullptr, "abc%n", &formatted);
  VYLOG_INFO(nullptr, "abc%n", &formatted);
  VYLOG_DEBUG(nullptr, "abc%n", &formatted);
  EXPECT_EQ(formatted, -1);
}

// A gateway object with its own prefix, as the play classes log.
class Play : public Logable {
 protected:
  std::string log_prefix() const override { return "[play=0x1234, id=cam-1]"; }
};

// One with the standard prefix of an object and its id.
class Session : public Logable {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}

 protected:
  std::string log_prefix() const override { return object_prefix("session", this, id_); }

 private:
  std::string id_;
};

struct Plain : Logable {};

// ctest runs every test in a process of its own, so each test below sees a process
// without a logger until it opens one.
class VylogProcessLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vylog_logger() != nullptr) GTEST_SKIP() << "needs a process without a logger";
    setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  }
  Log_Impl* open(std::uint32_t style = 0x10, std::uint32_t level = 63) {
    file = tmp / "DERER.log";
    Log_Cfg_T cfg("DERER.log");
    cfg.set_output(1);
    cfg.set_file(file.c_str());
    cfg.set_level(level);
    cfg.set_style(style);
    cfg.set_head(false);
    cfg.set_module(-1);
    EXPECT_EQ(VYLOG_OPEN(cfg), 0);
    return vylog_logger();
  }
  std::string content() {
    vylog_logger()->flush_output();
    return vylog_test::read_file(file);
  }
  vylog_test::TempDir tmp;
  std::string file;
};

TEST_F(VylogProcessLogger, LogableDoesNothingBeforeTheLoggerExists) {
  Play play;
  play.log_error("lost %d", 1);
  Plain plain;
  plain.log_info("lost %d", 2);
  EXPECT_EQ(vylog_logger(), nullptr);
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(content(), "");
}

TEST_F(VylogProcessLogger, LogableTextIsDataAndCarriesItsPrefix) {
  ASSERT_NE(open(), nullptr);
  Play play;
  const char* uri = "/zenoth/play?name=a%20b%s%n%d%%";
  play.log_info("uri=%s", uri);
  play.log_debug("xml <a>%s</a>", "%x%p");
  play.log_error("failed %d", -3);
  Plain plain;
  plain.log_info("100%% of %s", "%s");
  EXPECT_EQ(content(), std::string("[play=0x1234, id=cam-1] uri=") + uri +
                           "\n[play=0x1234, id=cam-1] xml <a>%x%p</a>\n"
                           "[play=0x1234, id=cam-1] failed -3\n100% of %s\n");
}

// An object's error line reaches the disk at once, as the front end's does (what a user
// reads after a failure is there even when the process dies next); its other lines wait for
// the buffer.
TEST_F(VylogProcessLogger, LogableErrorsReachTheDiskAtOnce) {
  ASSERT_NE(open(), nullptr);
  Play play;
  play.log_info("info");
  play.log_debug("debug");
  EXPECT_EQ(vylog_test::read_file(file), "");
  play.log_error("error");
  EXPECT_EQ(vylog_test::read_file(file),
            "[play=0x1234, id=cam-1] info\n[play=0x1234, id=cam-1] debug\n[play=0x1234, id=cam-1] error\n");
}

TEST_F(VylogProcessLogger, ObjectPrefixShowsTheAddressAndTheIdsFirstEightCharacters) {
  ASSERT_NE(open(), nullptr);
  Session session("0123abcd0123abcd0123abcd0123abcd");
  Session short_id("abc");
  session.log_debug("open %d", 1);
  short_id.log_error("gone");
  char a[16], b[16];
  std::snprintf(a, sizeof a, "0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&session)));
  std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&short_id)));
  EXPECT_EQ(content(), std::string("[session=") + a + ", id=0123abcd...] open 1\n[session=" + b + ", id=***] gone\n");
}

// An object's line whose level is off makes neither its prefix nor its text: objects log
// debug lines on every request and frame, and debug is off in use.
TEST_F(VylogProcessLogger, LogableLineWhoseLevelIsOffIsNotMade) {
  class Counted : public Logable {
   public:
    mutable int prefixes = 0;

   protected:
    std::string log_prefix() const override {
      ++prefixes;
      return "[counted]";
    }
  };
  ASSERT_NE(open(0x10, 2 | 8), nullptr);  // errors and info
  Counted counted;
  int formatted = -1;
  for (int i = 0; i < 10; ++i) counted.log_debug("abc%n", &formatted);
  EXPECT_EQ(formatted, -1);
  EXPECT_EQ(counted.prefixes, 0);
  counted.log_info("shown %d%n", 1, &formatted);
  EXPECT_EQ(formatted, 7);
  EXPECT_EQ(counted.prefixes, 1);
  EXPECT_EQ(content(), "[counted] shown 1\n");
}

TEST_F(VylogProcessLogger, LogableMessagesAreCutAt1023Bytes) {
  ASSERT_NE(open(), nullptr);
  Play play;
  play.log_info("%s", std::string(3000, 'q').c_str());
  const std::string prefix = "[play=0x1234, id=cam-1] ";
  EXPECT_EQ(content(), prefix + std::string(1023 - prefix.size(), 'q') + "\n");
}

TEST_F(VylogProcessLogger, SecondOpenChangesNothing) {
  Log_Impl* first = open();
  ASSERT_NE(first, nullptr);
  Log_Cfg_T other("other.log");
  other.set_file((tmp / "other.log").c_str());
  EXPECT_EQ(VYLOG_OPEN(other), 0);
  EXPECT_EQ(vylog_logger(), first);
  EXPECT_FALSE(vylog_test::exists(tmp / "other.log"));
  EXPECT_EQ(vylog_logger()->config().level(), 63u);
}

TEST_F(VylogProcessLogger, RelativeFileNameLandsBesideTheProgram) {
  const std::string dir = "vylog-open-" + std::to_string(getpid());
  const std::string name = dir + "/DERER.log";
  Log_Cfg_T cfg("DERER.log");
  cfg.set_file(name.c_str());
  cfg.set_module(-1);
  EXPECT_EQ(VYLOG_OPEN(cfg), 0);
  const std::string where = vylog::module_dir(-1) + name;
  EXPECT_STREQ(vylog_logger()->config().file(), where.c_str());
  EXPECT_TRUE(vylog_test::exists(where));
  std::error_code ec;
  std::filesystem::remove_all(vylog::module_dir(-1) + dir, ec);
}

}  // namespace
