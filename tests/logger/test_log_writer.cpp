// The writer: line layouts, level and text filters, console, banner and footer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "vylog/vylog.h"
#include "writer_fixture.h"

namespace {

using vylog_test::VylogWriterTest;

// Line heads as patterns for Re, which turns each \d into a digit class: the short head is hour,
// minute, second and milliseconds, and the long head adds a two-digit date.
constexpr const char* kShort = R"(\[\d\d:\d\d:\d\d \d{3}\])";
constexpr const char* kLong = R"(\[\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3}\])";
constexpr const char* kPid = R"(\[Px[0-9a-f]{4,}\])";
constexpr const char* kTid = R"(\[Tx[0-9a-f]{4,}\])";

// One call to log_msg_i, given by its level, per-call style, subject and message, together with a
// pattern that the whole file must match afterwards.
struct LayoutCase {
  std::uint32_t style;
  std::uint32_t level;
  const char* subject;
  const char* msg;
  std::string want;  // a regular expression for the whole file
};

// Each case traces one layout. With style 61 a subject is padded to eight columns, and with 255 a
// long subject is cut to its first eight characters, so "a-much-longer-subject" becomes
// "a-much-l". A message that ends in CR or LF gets no added LF. Style 256 writes the text bare,
// yet an empty message still gives "\n". Style 4 alone adds no line end, while the cases that
// include 0x10 add one.
TEST_F(VylogWriterTest, LineLayouts) {
  const std::string s = kShort, l = kLong, p = kPid, t = kTid;
  const LayoutCase cases[] = {
      {61, 2, nullptr, "x", s + R"(\[ERR\])" + t + " x\n"},
      {61, 2, "subj", "x", s + R"(\[ERR\])" + t + R"(\[subj    \] x\n)"},
      {126, 8, nullptr, "x", l + R"(\[INF\])" + p + t + " x\n"},
      {255, 32, "a-much-longer-subject", "x", l + R"(\[DBG\])" + p + t + R"(\[a-much-l\] x\n)"},
      {61, 2, nullptr, "ends in cr\r", s + R"(\[ERR\])" + t + " ends in cr\r"},
      {61, 2, nullptr, "ends in lf\n", s + R"(\[ERR\])" + t + " ends in lf\n"},
      {256, 2, nullptr, "bare", "bare"},
      {256, 2, nullptr, "", "\n"},
      {0x10, 2, nullptr, "", "\n"},
      {4, 8, nullptr, "no line end", R"(\[INF\] no line end)"},
      {0x80 | 0x04 | 0x10, 16, nullptr, "m", R"(\[VBS\] m\n)"},
  };
  for (const LayoutCase& c : cases) {
    // Re anchors the pattern to the whole text, so every case must start from an empty file or it
    // would also see the lines of earlier cases.
    std::remove(file.c_str());
    auto log = open_logger();
    // The style passed here is used for this line in place of the configured one.
    log->log_msg_i(c.subject, c.level, c.style, c.msg);
    std::string got = content(*log);
    EXPECT_TRUE(vylog_test::Re(c.want).match(got)) << "style " << c.style << ": got '" << got << "'";
  }
}

TEST_F(VylogWriterTest, StyleZeroMeansTheConfiguredStyle) {
  // Style 4 is set in the configuration and the call passes 0, so the line takes style 4: a level
  // tag and no line feed.
  cfg.set_style(4);
  auto log = open_logger();
  log->log_msg_i(nullptr, 2, 0, "m");
  EXPECT_EQ(content(*log), "[ERR] m");
}

TEST_F(VylogWriterTest, OverlongMessagesAreCutToTheLineBuffer) {
  cfg.set_style(0x10);
  auto log = open_logger();
  // At 20000 bytes the message is far past kLineMax. The line is cut to kLineMax - 1 bytes, and
  // its last byte is still the line feed.
  log->log_msg_i(nullptr, 2, 0, std::string(20000, 'a').c_str());
  std::string got = content(*log);
  EXPECT_EQ(got.size(), vylog::kLineMax - 1);
  EXPECT_EQ(got.back(), '\n');
}

// Lines of one thread in one second share their head but for the milliseconds, which each
// line reads for itself: two loggers whose start ticks lie 500 ms apart, logging one after
// the other, show milliseconds 500 apart (less the few that may pass between the lines).
TEST_F(VylogWriterTest, EachLineShowsItsOwnMilliseconds) {
  const std::string second_file = tmp / "second.log";
  cfg.set_style(4 | 1);
  // A fixed start time and tick make both loggers read the same clock. Only the tick differs, and
  // the second logger's is 500 later.
  cfg.set_start_time(1);
  cfg.set_start_tick(1000);
  auto first = open_logger();
  // The copy keeps every other setting the same, so the two heads differ only in their
  // milliseconds.
  Log_Cfg_T other = cfg;
  other.set_file(second_file.c_str());
  other.set_start_tick(1500);
  Log_Impl second;
  ASSERT_EQ(second.open(&other, nullptr), 0);
  first->log_msg_i(nullptr, 2, 0, "a");
  second.log_msg_i(nullptr, 2, 0, "b");
  // The second logger has no fixture helper, so it is flushed by hand before its file is read.
  second.flush_output();
  // In "[12:34:56 789]" the milliseconds start at index 10: one byte for the bracket, eight for
  // the time and one for the space.
  auto millis = [](const std::string& line) { return std::stoi(line.substr(10, 3)); };
  const std::string a = content(*first);
  const std::string b = vylog_test::read_file(second_file);
  ASSERT_TRUE(vylog_test::Re(R"(\[\d\d:\d\d:\d\d \d{3}\]\[ERR\] a)").match(a)) << a;
  ASSERT_TRUE(vylog_test::Re(R"(\[\d\d:\d\d:\d\d \d{3}\]\[ERR\] b)").match(b)) << b;
  // Adding 1000 keeps the gap in 0 to 999 when the two readings fall on either side of a second.
  // For example, a=300 and b=800 give (300-800+1000)%1000 = 500.
  const int apart = (millis(a) - millis(b) + 1000) % 1000;
  EXPECT_LE(apart, 500) << a << b;
  EXPECT_GE(apart, 400) << a << b;  // the second line came within 100 ms of the first
}

TEST(VylogNames, LevelNames) {
  struct {
    std::uint32_t level;
    const char* name;
  } cases[] = {{0, "CRT"},  {1, "CRT"},  {2, "ERR"},  {3, "WAN"},   {4, "WAN"},   {5, "INF"},          {8, "INF"},
               {16, "VBS"}, {32, "DBG"}, {64, "PRF"}, {128, "TRC"}, {129, "UNK"}, {0xFFFFFFFFu, "UNK"}};
  // Each level between two named levels takes the name of the level below it: 3 and 4 give WAN,
  // and 5 gives INF. Anything above 128 gives UNK.
  for (const auto& c : cases) EXPECT_STREQ(Log_Impl::level_name(c.level), c.name) << c.level;
  char buf[16];
  // The id is written in hex and padded on the left with spaces to eight columns, so 0xabc gives
  // five spaces and then "abc".
  EXPECT_STREQ(Log_Impl::format_id(0xabc, buf, sizeof buf), "     abc");
}

TEST_F(VylogWriterTest, DefaultLevelWritesOnlyErrors) {
  // Level 7 is the bits 1, 2 and 4. Info is 8 and debug is 32, so only the error line passes.
  cfg.set_level(7);
  cfg.set_style(4 | 0x10);
  auto log = open_logger();
  VYLOG_INFO(log.get(), "info %d", 1);
  VYLOG_DEBUG(log.get(), "debug %d", 2);
  VYLOG_ERROR(log.get(), "error %d", 3);
  EXPECT_EQ(content(*log), "[ERR] error 3\n");
}

TEST_F(VylogWriterTest, ConsoleGetsOnlyTheConsoleLevels) {
  // Output 3 sends lines to both the file and the console. Console level 2 limits the console to
  // errors, while the file keeps the file level.
  cfg.set_output(3);
  cfg.set_console_level(2);
  cfg.set_style(4 | 0x10);
  auto log = open_logger();
  // The capture must start before the lines are logged, or the console text would not be caught.
  testing::internal::CaptureStdout();
  VYLOG_INFO(log.get(), "to the file only");
  VYLOG_ERROR(log.get(), "to both");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[ERR] to both\n");
  EXPECT_EQ(content(*log), "[INF] to the file only\n[ERR] to both\n");
}

TEST_F(VylogWriterTest, ConsoleOnlyOutputMakesNoFile) {
  cfg.set_output(2);
  cfg.set_style(0x10);
  auto log = open_logger();
  testing::internal::CaptureStdout();
  VYLOG_ERROR(log.get(), "shown");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
  EXPECT_FALSE(vylog_test::exists(file));
}

TEST_F(VylogWriterTest, IncludeAndExcludeLists) {
  cfg.set_style(0x10);
  // A line is kept when its text or subject contains an include entry, unless an exclude entry
  // matches first. So "keep but drop" and the line with subject "drop" are lost, and "unrelated"
  // is lost because it matches no include entry.
  cfg.include() = {"keep", "SUBJ"};
  cfg.exclude() = {"drop"};
  auto log = open_logger();
  log->log_msg_i(nullptr, 2, 0, "keep this");
  log->log_msg_i(nullptr, 2, 0, "keep but drop");
  log->log_msg_i(nullptr, 2, 0, "unrelated");
  log->log_msg_i("SUBJ", 2, 0, "by subject");
  log->log_msg_i("drop", 2, 0, "keep, but the subject is excluded");
  // Wide messages are not filtered.
  log->log_msg_i_w(nullptr, 2, 0, L"wide drop");
  EXPECT_EQ(content(*log), "keep this\nby subject\nwide drop\n");
}

TEST_F(VylogWriterTest, BannerAtOpenAndFooterAtClose) {
  cfg.set_head(true);
  cfg.set_product("\tMerovel log file");
  cfg.set_version("9.8.7");
  cfg.set_title("Guard Run");
  {
    auto log = open_logger();
    VYLOG_ERROR(log.get(), "between");
  }
  const std::string rule(61, '=');
  // The Application line holds this path verbatim, so it is escaped before it goes into the
  // pattern.
  std::string exe = vylog::module_path(0);
  const std::string want = rule + "\n\tMerovel log file\n\tSubject :    Guard Run\n\tCreated-Time :    " +
                           R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3})" + "\n\tApplication: " + vylog_test::re_escape(exe) +
                           R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" + "\n\tModule:        \n" +
                           R"(\tPID: \d+ \(0x[0-9a-f]{4,}\) Version: 9\.8\.7)" + "\n" + rule + "\n" + kShort +
                           R"(\[ERR\])" + kTid + " between\n" + rule +
                           "\n\tGuard Run End-Time: " + R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3})" + "\n" +
                           R"(\tPID: \d+ \(0x[0-9a-f]{4,}\))" + "\n" + rule + "\n";
  std::string got = vylog_test::read_file(file);
  EXPECT_TRUE(vylog_test::Re(want).match(got)) << got;
  // Banner and footer name the same process.
  const std::string pid = "PID: " + std::to_string(getpid()) + " (0x";
  // The banner and the footer each carry this process's id once.
  EXPECT_EQ(vylog_test::count_of(got, pid), 2u);
}

TEST_F(VylogWriterTest, GatewayBannerNamesTheGatewayProduct) {
  cfg.set_head(true);
  auto log = open_logger();
  std::string got = content(*log);
  // With no product set, the banner uses the default one. The 78 bytes are 61 '=' and a line feed
  // (62), plus "DERER log file \n" (16).
  EXPECT_EQ(got.substr(0, 78), std::string(61, '=') + "\nDERER log file \n");
  EXPECT_NE(got.find("Version: 1.0.0\n"), std::string::npos);
}

TEST_F(VylogWriterTest, StyleNoneWritesNoBannerOrFooter) {
  cfg.set_head(true);
  // Style 256 drops the banner and the footer even with head on. It adds no line feed either, so
  // "a" and "b\n" run together.
  cfg.set_style(256);
  {
    auto log = open_logger();
    VYLOG_ERROR(log.get(), "a");
    VYLOG_ERROR(log.get(), "b\n");
  }
  EXPECT_EQ(vylog_test::read_file(file), "ab\n");
}

TEST_F(VylogWriterTest, WideCharsetsConvertByTheLocale) {
  cfg.set_locale("C.UTF-8");
  cfg.set_charset(2);
  cfg.set_style(0x10);
  auto log = open_logger();
  log->log_msg_i(nullptr, 2, 0, "h\xc3\xa9llo");
  log->log_msg_i_w(nullptr, 2, 0, L"w\u00efde");
  log->log_msg_i(nullptr, 2, 0,
                 "bad \xff"
                 " byte");  // not valid here: written as it came
  EXPECT_EQ(content(*log),
            "h\xc3\xa9llo\nw\xc3\xaf"
            "de\nbad \xff"
            " byte\n");
  // The locale reaches character conversion only; numbers keep their decimal point.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // The logger changed LC_CTYPE, so it is put back here so the change does not outlast this test.
  std::setlocale(LC_CTYPE, "C");
}

TEST_F(VylogWriterTest, AnUnknownLocaleIsIgnored) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  cfg.set_locale("xx_NOPE.UTF-8");
  auto log = open_logger();
  // An unknown locale still lets the logger open, and it leaves the character locale as it was.
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
}

TEST_F(VylogWriterTest, FileThatCannotOpenDropsFileLinesOnly) {
  // "plain" is a regular file, so no directory can be made under it and the log file cannot be
  // opened.
  vylog_test::write_file(tmp / "plain", "x");
  std::string bad = tmp / "plain/sub/DERER.log";
  cfg.set_file(bad.c_str());
  cfg.set_output(3);
  cfg.set_style(0x10);
  Log_Impl log;
  testing::internal::CaptureStdout();
  // The failed open still leaves console output working, and the failure message goes to stdout
  // before the logged line.
  EXPECT_NE(log.open(&cfg, nullptr), 0);
  VYLOG_ERROR(&log, "still on the console");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Log_Impl_T::open open file " + bad + " failed.\nstill on the console\n");
}

TEST_F(VylogWriterTest, LockIsNamedAfterTheTitle) {
  auto log = open_logger();
  // The lock is a thread mutex whose given name is built from the title, with the space turned
  // into an underscore. Its name() is null.
  auto* m = dynamic_cast<vylog::Log_Thread_Mutex*>(log->mutex());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->given_name(), "VY_Logger_Mutex_Running_Information");
  EXPECT_EQ(m->name(), nullptr);
}

TEST_F(VylogWriterTest, RawWritesAndRules) {
  auto log = open_logger();
  // write_raw returns the number of bytes written. write_rule writes 80 copies of the character
  // and a line feed, and returns 0.
  EXPECT_EQ(log->write_raw("raw", 3), 3);
  EXPECT_EQ(log->write_rule('-'), 0);
  EXPECT_EQ(content(*log), "raw" + std::string(80, '-') + "\n");
  Log_Impl closed;
  // A Log_Impl that was never opened refuses raw writes and locking with -1, but write_rule still
  // returns 0.
  EXPECT_EQ(closed.write_raw("x", 1), -1);
  EXPECT_EQ(closed.write_rule('-'), 0);
  EXPECT_EQ(closed.lock(-1), -1);
}

TEST_F(VylogWriterTest, AForkedChildLogsItsOwnIds) {
  // This style reduces a line to the process id, the thread id and the text.
  cfg.set_style(0x40 | 0x08 | 0x10);
  auto log = open_logger();
  VYLOG_ERROR(log.get(), "parent");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VYLOG_ERROR(log.get(), "child");
    // _exit skips destructors and atexit handlers, so the child does not tear down the logger it
    // shares with the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char want[64];
  // On Linux the one thread of a forked child has a thread id equal to its process id, so both
  // fields show the child's pid.
  std::snprintf(want, sizeof want, "[Px%04x][Tx%04x] child\n", static_cast<unsigned>(child),
                static_cast<unsigned>(child));
  EXPECT_NE(content(*log).find(want), std::string::npos) << content(*log);
}

}  // namespace
