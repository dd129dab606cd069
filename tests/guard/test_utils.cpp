// Path pieces, the path rule of settings entries and the argument splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch.h"
#include "utils.h"

namespace {

// One input path with the file and directory names it should split into.
struct PathCase {
  const char* in;
  const char* file_name;
  const char* dir_name;
};

// With no '/' in the path, getDirName returns the whole input, while getFileName also splits at
// '\\'.
TEST(GuardUtils, FileAndDirNames) {
  const PathCase cases[] = {
      {"/opt/app/Tarnway", "Tarnway", "/opt/app"},
      {"/Tarnway", "Tarnway", "/"},
      {"Tarnway", "Tarnway", "Tarnway"},
      {"", "", ""},
      {"/opt/app/", "", "/opt/app"},
      // The file name takes either separator: settings may be written the Windows way.
      {"C:\\Apps\\Tarnway.exe", "Tarnway.exe", "C:\\Apps\\Tarnway.exe"},
      {"/opt/a\\b", "b", "/opt"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(Utils::getFileName(c.in), c.file_name) << c.in;
    EXPECT_EQ(Utils::getDirName(c.in), c.dir_name) << c.in;
  }
}

TEST(GuardUtils, ReplaceAllGoesOnAfterEachReplacement) {
  // With "aaa" each 'a' becomes "aa", and the scan resumes after the inserted text, giving six
  // letters. An empty pattern leaves the input unchanged.
  EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");  // never rescans what it wrote
  EXPECT_EQ(Utils::replaceAll("a\\b\\\\c", "\\", "/"), "a/b//c");
  EXPECT_EQ(Utils::replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(Utils::replaceAll("xyxy", "xy", ""), "");
}

TEST(GuardUtils, ProgramPathsStartInTheProgramDirectory) {
  const std::string dir = "/srv/guard";
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"app", "/srv/guard/app"},
      {".\\app", "/srv/guard/./app"},
      {"../gateway/Tarnway", "/srv/guard/../gateway/Tarnway"},
      {".hidden/app", "/srv/guard/.hidden/app"},
      {"bin\\app", "/srv/guard/bin/app"},
  };
  // Backslashes become '/'. A relative path is joined to dir with one '/' and not normalised, so
  // ".\\app" stays "/srv/guard/./app".
  for (const auto& [in, out] : cases) EXPECT_EQ(Utils::resolvePath(in, dir), out) << in;
  EXPECT_EQ(Utils::resolvePath("app", "/srv/guard/"), "/srv/guard/app");
}

TEST(GuardUtils, ArgumentsSplitAtBlanksAndGroupInDoubleQuotes) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", V{}},
      {"   ", V{}},
      {"-p 9585", V{"-p", "9585"}},
      {"  a \t b  ", V{"a", "b"}},
      {"\"two  words\" x", V{"two  words", "x"}},
      {"pre\"fix mid\"post", V{"prefix midpost"}},
      {"\"\" x", V{"", "x"}},
      {"\"open to the end", V{"open to the end"}},
      // No shell: these arrive as written.
      {"$HOME ; rm 'q' a\\b `id` *", V{"$HOME", ";", "rm", "'q'", "a\\b", "`id`", "*"}},
  };
  // A double quote toggles grouping even mid-word, "" gives an empty argument, and an unclosed
  // quote runs to the end.
  for (const auto& [in, out] : cases) EXPECT_EQ(guard::split_args(in), out) << in;
}

}  // namespace
