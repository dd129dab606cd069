// Path helpers: normalising, joining, module paths and directory creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log_path.h"
#include "test_util.h"

namespace {

using vylog_test::TempDir;

// normalize_path turns '\\' into '/' and collapses repeated separators, and it returns the new
// length. Only a leading pair of backslashes survives as a prefix: "\\\\srv\\share" keeps its
// "\\\\", while a leading "//" becomes "/".
TEST(VylogPath, Normalize) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\b//c", "a/b/c"},
      {"//a///b\\\\c/", "/a/b/c/"},
      {"\\\\srv\\share\\\\x", "\\\\srv/share/x"},
      {"C:\\logs\\", "C:/logs/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(vylog::normalize_path(p), std::strlen(c.out)) << c.in;
    EXPECT_EQ(p, c.out) << c.in;
  }
}

// join_path puts exactly one '/' between directory and name and normalises the name. If the joined
// path would be too long it returns false and leaves the directory untouched.
TEST(VylogPath, JoinAndRelative) {
  std::string d = "/opt/app/";
  EXPECT_TRUE(vylog::join_path(d, "/DERER.log"));
  EXPECT_EQ(d, "/opt/app/DERER.log");
  d = "";
  EXPECT_TRUE(vylog::join_path(d, "logs\\x.log"));
  EXPECT_EQ(d, "logs/x.log");
  d = "/opt/app";
  EXPECT_TRUE(vylog::join_path(d, "x.log"));
  EXPECT_EQ(d, "/opt/app/x.log");
  d = "/opt/" + std::string(200, 'd') + "/";
  std::string before = d;
  EXPECT_FALSE(vylog::join_path(d, std::string(60, 'n')));
  EXPECT_EQ(d, before);

  // A leading '/', a UNC prefix, or a drive letter even without a slash ("C:x.log") all count as
  // absolute.
  EXPECT_TRUE(vylog::is_relative_path("DERER.log"));
  EXPECT_TRUE(vylog::is_relative_path("logs/x.log"));
  EXPECT_FALSE(vylog::is_relative_path("/var/log/x.log"));
  EXPECT_FALSE(vylog::is_relative_path("\\\\srv\\x.log"));
  EXPECT_FALSE(vylog::is_relative_path("C:x.log"));
}

// The expected directory is /proc/self/exe cut after its last '/', trailing slash included.
// module_path(0) is the full program path.
TEST(VylogPath, ModuleDirIsTheProgramsDirectory) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  EXPECT_EQ(vylog::module_dir(0), dir);
  // The logger is linked into this program, so its module is the program too.
  EXPECT_EQ(vylog::module_dir(-1), dir);
  EXPECT_EQ(vylog::module_path(0), std::string(exe, static_cast<std::size_t>(n)));
}

// make_log_dirs creates every missing level, and a dot in a name such as "b.c" is still a
// directory. It returns 0 when the directories already exist and an errno otherwise.
TEST(VylogPath, MakeLogDirs) {
  TempDir tmp;
  std::string deep = tmp / "a/b.c/d/";
  EXPECT_EQ(vylog::make_log_dirs(deep), 0);
  EXPECT_TRUE(vylog_test::exists(tmp / "a/b.c/d"));
  EXPECT_EQ(vylog::make_log_dirs(deep), 0);
  // A relative directory is made below the current one.
  const std::string cwd = std::filesystem::current_path();
  // The current directory is restored before the check, so later tests do not run inside the temp
  // directory.
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(vylog::make_log_dirs("logs/app/"), 0);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(vylog_test::exists(tmp / "logs/app"));

  vylog_test::write_file(tmp / "file", "x");
  EXPECT_EQ(vylog::make_log_dirs(tmp / "file/sub/"), ENOTDIR);
  // A single 300-byte component is refused with ENAMETOOLONG rather than being created.
  EXPECT_EQ(vylog::make_log_dirs(tmp / std::string(300, 'x') + "/"), ENAMETOOLONG);
}

TEST(VylogPath, FileMtime) {
  TempDir tmp;
  vylog_test::write_file(tmp / "f", "x");
  vylog_test::set_mtime(tmp / "f", 1234567);
  EXPECT_EQ(vylog::file_mtime(tmp / "f"), 1234567);
  EXPECT_EQ(vylog::file_mtime(tmp / "missing"), 0);
  // A missing file and an empty path both give 0 instead of an error, which load and
  // config_changed rely on.
  EXPECT_EQ(vylog::file_mtime(""), 0);
}

}  // namespace
