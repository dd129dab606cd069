// A recording's file: made or emptied, never written through a symbolic link at its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "safe_file.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case names a file in the temporary directory: "new" does not exist yet, "full" and "empty"
// do, and "link" is a symbolic link to "target".
TEST(CreateFile, MakesOrEmptiesTheFileAndRefusesALink) {
  char tmpl[] = "/tmp/dremon_safe_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/full") << "old recording";
  std::ofstream(dir + "/empty");
  std::ofstream(dir + "/target") << "someone's file";
  // Only "link" is expected to be refused; "target" must keep its text, which the last check
  // confirms.
  fs::create_symlink(dir + "/target", dir + "/link");
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"new", true}, {"full", true}, {"empty", true}, {"link", false}};
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    const int fd = dremon::create_file(path);
    EXPECT_EQ(fd >= 0, c.opens) << c.name;
    if (fd < 0) continue;
    EXPECT_EQ(::write(fd, "new", 3), 3) << c.name;
    ::close(fd);
    // Reading back exactly "new" shows the old 13-byte recording in "full" was emptied rather than
    // partly overwritten.
    EXPECT_EQ(read_all(path), "new") << c.name;
  }
  // Proves nothing was written through the link.
  EXPECT_EQ(read_all(dir + "/target"), "someone's file");
  fs::remove_all(dir);
}

}  // namespace
