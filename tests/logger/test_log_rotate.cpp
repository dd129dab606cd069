// Rotation: dated copies, no lost lines, banners and footers, retention, overwrite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "log_rotate.h"
#include "vylog/vylog.h"
#include "writer_fixture.h"

namespace {

using vylog_test::count_of;
using vylog_test::read_file;
using vylog_test::VylogWriterTest;
using vylog_test::write_file;

// The 61-character '=' line that begins each banner and footer.
const std::string kRule(61, '=');

// The stamp goes before the last extension, and only if that dot is in the last component, so
// "/x/a.b/VY" gets ".log" appended. When a name is taken, _001, then _002, is added.
TEST(VylogRotate, DatedNames) {
  vylog_test::TempDir tmp;
  EXPECT_EQ(vylog::dated_name("/x/DERER.log", "T"), "/x/DERER_T.log");
  EXPECT_EQ(vylog::dated_name("/x/a.b/VY", "T"), "/x/a.b/VY_T.log");
  EXPECT_EQ(vylog::dated_name("rel/app.1.log", "T"), "rel/app.1_T.log");
  EXPECT_EQ(vylog::dated_name("x", "T"), "x_T.log");

  std::string base = tmp / "DERER.log";
  write_file(tmp / "DERER_T.log", "taken");
  EXPECT_EQ(vylog::dated_name(base, "T"), tmp / "DERER_T_001.log");
  write_file(tmp / "DERER_T_001.log", "taken");
  EXPECT_EQ(vylog::dated_name(base, "T"), tmp / "DERER_T_002.log");
}

// dated_files lists base+"_"…".log" names, nested ones included, sorted by name. It skips the base
// file itself, other extensions, other stems and directories. Since '.' sorts before '2' and '_',
// "DERER_.log" comes first and "…01.log" precedes "…01_001.log".
TEST(VylogRotate, DatedFilesFindsOnlyTheFilesOwnCopies) {
  vylog_test::TempDir tmp;
  for (const char* n :
       {"DERER_2020-01-01_00-00-02.log", "DERER_2020-01-01_00-00-01.log", "DERER_2020-01-01_00-00-01_001.log",
        "DERER.log", "DERER_x.txt", "OTHER_2020.log", "DERER_.log"}) {
    write_file(tmp / n, "x");
  }
  mkdir((tmp / "DERER_sub.log").c_str(), 0755);
  write_file(tmp / "DERER_sub.log/DERER_inner.log", "x");
  write_file(tmp / "DERER_sub.log/unrelated.log", "x");
  std::vector<std::string> want = {
      tmp / "DERER_.log",
      tmp / "DERER_2020-01-01_00-00-01.log",
      tmp / "DERER_2020-01-01_00-00-01_001.log",
      tmp / "DERER_2020-01-01_00-00-02.log",
      tmp / "DERER_sub.log/DERER_inner.log",
  };
  EXPECT_EQ(vylog::dated_files(tmp / "DERER.log"), want);
}

// Writes numbered lines past maxsize many times over (most rotations land in the same
// second) and finds every line exactly once across the files.
TEST_F(VylogWriterTest, RotationLosesNoLine) {
  // maxcount 0 removes no copy. Each line carries over 500 bytes, so 120 lines pass 11264 bytes
  // several times and give at least four copies.
  cfg.set_head(true);
  cfg.set_maxsize(11264);
  cfg.set_maxcount(0);
  const int kLines = 120;
  const std::string pad(500, 'p');
  {
    auto log = open_logger();
    for (int i = 0; i < kLines; ++i) VYLOG_INFO(log.get(), "line %04d %s", i, pad.c_str());
  }
  std::vector<std::string> dated = vylog::dated_files(file);
  ASSERT_GE(dated.size(), 4u);
  const vylog_test::Re name_re(R"(.*/DERER_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d{3})?\.log)");
  std::string all;
  for (std::size_t k = 0; k < dated.size(); ++k) {
    EXPECT_TRUE(name_re.match(dated[k])) << dated[k];
    std::string text = read_file(dated[k]);
    // The 300 bytes allow for the footer written after the file reached maxsize.
    EXPECT_LE(text.size(), 11264u + 300u) << dated[k];
    // Each copy starts with a banner and ends with the "Continue" footer.
    EXPECT_EQ(text.rfind(kRule + "\n", 0), 0u) << dated[k];
    // Only the first copy carries the Created-Time banner; every later file begins with
    // Continued-Time.
    EXPECT_NE(text.find(k == 0 ? "\tCreated-Time :" : "\tContinued-Time :"), std::string::npos);
    std::size_t footer = text.rfind(kRule + "\n\tRunning Information Continue-Time: ");
    ASSERT_NE(footer, std::string::npos) << dated[k];
    // From the footer's rule to the end of the copy there are exactly four newlines.
    EXPECT_EQ(count_of(text.substr(footer), "\n"), 4u);
    all += text;
  }
  std::string current = read_file(file);
  EXPECT_NE(current.find("\tContinued-Time :"), std::string::npos);
  EXPECT_NE(current.find("Running Information End-Time: "), std::string::npos);
  all += current;
  // The key includes "] " and a trailing space so that one line number cannot match inside another
  // line.
  for (int i = 0; i < kLines; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "] line %04d ", i);
    EXPECT_EQ(count_of(all, key), 1u) << key;
  }
}

// Both rotations land in one second, so the second copy gets the _001 suffix and sorts after the
// first. rotate_files is called under lock(-1).
TEST_F(VylogWriterTest, TwoRotationsInOneSecondKeepBothCopies) {
  auto log = open_logger();
  VYLOG_ERROR(log.get(), "first");
  log->lock(-1);
  EXPECT_EQ(log->rotate_files(), 0);
  log->unlock();
  VYLOG_ERROR(log.get(), "second");
  log->lock(-1);
  EXPECT_EQ(log->rotate_files(), 0);
  log->unlock();
  std::vector<std::string> dated = vylog::dated_files(file);
  ASSERT_EQ(dated.size(), 2u);
  EXPECT_NE(read_file(dated[0]).find("first"), std::string::npos);
  EXPECT_NE(read_file(dated[1]).find("second"), std::string::npos);
}

struct RetentionCase {
  int maxcount;
  std::vector<const char*> before;
  // kept lists the names from before that must remain, in sorted order.
  std::vector<const char*> kept;  // of `before`; one new copy is added besides
};

// Removal happens only when the copies already present reach maxcount and maxcount is above 0.
// Even then only one copy goes per rotation: the second oldest, or the only one when there is one.
// For example, with 3 and A,B,C,D only B is dropped, which leaves four files.
TEST_F(VylogWriterTest, RetentionKeepsTheOldestAndDropsTheSecondOldest) {
  const RetentionCase cases[] = {
      {3, {"A", "B", "C"}, {"A", "C"}},           {3, {"A", "B"}, {"A", "B"}},
      {3, {"A", "B", "C", "D"}, {"A", "C", "D"}}, {1, {"A"}, {}},
      {0, {"A", "B", "C"}, {"A", "B", "C"}},      {-1, {"A", "B"}, {"A", "B"}},
  };
  for (const RetentionCase& c : cases) {
    vylog_test::TempDir dir;
    std::string f = dir / "DERER.log";
    cfg.set_file(f.c_str());
    cfg.set_maxcount(c.maxcount);
    // Names in the past sort before the copy the rotation makes now.
    auto dated = [&](const char* n) { return dir / (std::string("DERER_2000-01-01_") + n + ".log"); };
    for (const char* n : c.before) write_file(dated(n), n);
    write_file(dir / "unrelated.log", "u");
    Log_Impl log;
    ASSERT_EQ(log.open(&cfg, nullptr), 0);
    log.lock(-1);
    log.rotate_files();
    log.unlock();
    std::vector<std::string> after = vylog::dated_files(f);
    std::vector<std::string> want;
    for (const char* n : c.kept) want.push_back(dated(n));
    ASSERT_EQ(after.size(), want.size() + 1) << "maxcount " << c.maxcount;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), after.begin())) << "maxcount " << c.maxcount;
    EXPECT_TRUE(vylog_test::exists(dir / "unrelated.log"));
  }
}

TEST_F(VylogWriterTest, OverwriteOnlyEmptiesTheFile) {
  cfg.set_head(true);
  cfg.set_overwrite(true);
  cfg.set_maxsize(11264);
  auto log = open_logger();
  const std::string pad(1000, 'o');
  for (int i = 0; i < 40; ++i) VYLOG_INFO(log.get(), "line %02d %s", i, pad.c_str());
  std::string text = content(*log);
  EXPECT_TRUE(vylog::dated_files(file).empty());
  EXPECT_LE(text.size(), 11264u);
  EXPECT_EQ(text.rfind(kRule + "\n", 0), 0u);
  EXPECT_NE(text.find("\tContinued-Time :"), std::string::npos);
  EXPECT_NE(text.find("] line 39 "), std::string::npos);
  EXPECT_EQ(text.find("] line 00 "), std::string::npos);
}

// Style 0x10 writes each message bare with '\n', so sizes are exact: 5001 + 6263 = 11264. Reaching
// maxsize does not rotate at once; the next line rotates first, so the copy holds exactly 11264
// bytes.
TEST_F(VylogWriterTest, FileOfMaxsizeRotatesBeforeTheNextLine) {
  cfg.set_style(0x10);
  cfg.set_maxsize(11264);
  auto log = open_logger();
  log->log_msg_i(nullptr, 2, 0, std::string(5000, 'a').c_str());
  log->log_msg_i(nullptr, 2, 0, std::string(6262, 'b').c_str());  // 11264 bytes in all
  EXPECT_TRUE(vylog::dated_files(file).empty());
  log->log_msg_i(nullptr, 2, 0, "next");
  std::vector<std::string> dated = vylog::dated_files(file);
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(read_file(dated[0]).size(), 11264u);
  EXPECT_EQ(content(*log), "next\n");
}

// The size check reads the real file. After another program truncates it to 0, 3001 new bytes stay
// under the limit, and the write lands at the new end.
TEST_F(VylogWriterTest, AFileEmptiedByAnotherProgramIsNotRotated) {
  cfg.set_style(0x10);
  cfg.set_maxsize(11264);
  auto log = open_logger();
  log->log_msg_i(nullptr, 2, 0, std::string(9000, 'a').c_str());
  log->flush_output();
  // A copy-and-truncate rotation by another program.
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  log->log_msg_i(nullptr, 2, 0, std::string(3000, 'b').c_str());
  EXPECT_TRUE(vylog::dated_files(file).empty());
  EXPECT_EQ(content(*log), std::string(3000, 'b') + "\n");  // appended at the new end
}

}  // namespace
