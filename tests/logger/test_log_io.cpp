// The log file output: open modes, size, flush and the backup step of rotation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "log_io.h"
#include "test_util.h"

namespace {

using vylog::Log_IO_FILE;
using vylog_test::read_file;
using vylog_test::TempDir;
using vylog_test::write_file;

// Mode 0 appends and first ends a last line that lacks '\n'. Mode 1 appends the bytes as they are.
// Modes 2 and 3 truncate. Any other mode, such as 7, appends like mode 1.
TEST(VylogIo, OpenModesAndTheLineFeedRepair) {
  struct {
    int mode;
    const char* before;
    const char* after;
  } cases[] = {
      {0, "abc", "abc\nx\n"},                                                // a cut-off line is ended first
      {0, "abc\n", "abc\nx\n"}, {0, "", "x\n"},       {1, "abc", "abcx\n"},  // binary append adds nothing
      {2, "old\n", "x\n"},                                                   // truncating modes start empty
      {3, "old\n", "x\n"},      {7, "abc", "abcx\n"},                        // unknown modes append without the repair
  };
  // A fresh directory per case keeps one case's file from leaking into the next.
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp / "t.log";
    write_file(path, c.before);
    Log_IO_FILE io;
    ASSERT_EQ(io.open(path.c_str(), nullptr, c.mode), 0) << c.mode;
    io.write_text("x\n");
    io.close();
    EXPECT_EQ(read_file(path), c.after) << "mode " << c.mode << " before '" << c.before << "'";
  }
}

// open returns the errno of the failed open. After that, every call must be harmless with no
// stream: writes return 0 bytes, size is 0 and truncate returns -1.
TEST(VylogIo, OpenFailureReturnsTheErrorAndLeavesNoStream) {
  TempDir tmp;
  Log_IO_FILE io;
  EXPECT_EQ(io.open((tmp / "missing/dir/t.log").c_str(), nullptr, 0), ENOENT);
  EXPECT_EQ(io.stream(), nullptr);
  EXPECT_EQ(io.write_text("x"), 0u);
  EXPECT_EQ(io.write("x", 1), 0u);
  EXPECT_EQ(io.size(), 0u);
  EXPECT_EQ(io.truncate(), -1);
}

// size counts bytes still in the stdio buffer without moving the write position. After flush the
// file holds both words in order.
TEST(VylogIo, SizeCountsBufferedBytesAndKeepsThePosition) {
  TempDir tmp;
  std::string path = tmp / "t.log";
  Log_IO_FILE io;
  ASSERT_EQ(io.open(path.c_str(), nullptr, 0), 0);
  io.write_text("hello");
  EXPECT_EQ(io.size(), 5u);
  io.write_text("world");
  EXPECT_EQ(io.size(), 10u);
  io.flush();
  EXPECT_EQ(read_file(path), "helloworld");
  EXPECT_EQ(io.size(), 10u);
}

// backup writes out the buffered tail, copies the log over any existing file of that name, and
// then empties the log, so the next writes start at offset 0.
TEST(VylogIo, BackupCopiesTheBufferedTailThenEmpties) {
  TempDir tmp;
  std::string path = tmp / "t.log";
  Log_IO_FILE io;
  ASSERT_EQ(io.open(path.c_str(), nullptr, 0), 0);
  io.write_text("line 1\nline 2 still buffered\n");
  write_file(tmp / "copy.log", "an older copy that is replaced");
  EXPECT_EQ(io.backup((tmp / "copy.log").c_str()), 0);
  EXPECT_EQ(read_file(tmp / "copy.log"), "line 1\nline 2 still buffered\n");
  EXPECT_EQ(io.size(), 0u);
  io.write_text("after\n");
  io.flush();
  EXPECT_EQ(read_file(path), "after\n");
}

// The backup name matches the log's own name when case is ignored. No copy is made, the call
// returns 0, and the log is only emptied.
TEST(VylogIo, BackupToItsOwnNameOnlyEmpties) {
  TempDir tmp;
  std::string path = tmp / "Own.log";
  Log_IO_FILE io;
  ASSERT_EQ(io.open(path.c_str(), nullptr, 1), 0);
  io.write_text("content\n");
  EXPECT_EQ(io.backup((tmp / "OWN.LOG").c_str()), 0);
  EXPECT_FALSE(vylog_test::exists(tmp / "OWN.LOG"));
  io.flush();
  EXPECT_EQ(read_file(path), "");
}

// A failed copy returns its errno and neither empties the file nor drops buffered text.
TEST(VylogIo, FailedBackupLeavesTheFileUntouched) {
  TempDir tmp;
  std::string path = tmp / "t.log";
  Log_IO_FILE io;
  ASSERT_EQ(io.open(path.c_str(), nullptr, 0), 0);
  io.write_text("keep me\n");
  EXPECT_EQ(io.backup((tmp / "no/such/dir.log").c_str()), ENOENT);
  io.write_text("more\n");
  io.flush();
  EXPECT_EQ(read_file(path), "keep me\nmore\n");
}

TEST(VylogIo, WideTextIsWrittenAsBytes) {
  TempDir tmp;
  std::string path = tmp / "t.log";
  Log_IO_FILE io;
  ASSERT_EQ(io.open(path.c_str(), nullptr, 0), 0);
  // In the "C" locale only ASCII converts; the rest shows as '?'.
  io.write_text("narrow ");
  // Narrow and wide text share one stream, so they appear in the order written.
  io.write_wide(L"wide \u00e9\n");
  io.close();
  EXPECT_EQ(read_file(path), "narrow wide ?\n");
}

}  // namespace
