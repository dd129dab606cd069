/*
 * Tests identifier generation, path splitting and recursive directory creation in the gw
 * namespace. The id test draws 1000 ids and checks length, lowercase hex and uniqueness. The path
 * test runs each table case through both file_extension and dir_name. The MakeDirs fixture gives
 * each test a fresh mkdtemp directory and deletes it with rm -rf afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "core/ids.h"
#include "core/paths.h"

namespace gw {
namespace {

TEST(MakeId, ThirtyTwoLowerHexDigitsAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = make_id();
    ASSERT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
    // set::insert sets .second to false on a duplicate, so any repeat among the 1000 ids fails
    // here.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Paths, FileExtensionAndDirName) {
  struct Case {
    const char* path;
    const char* ext;
    const char* dir;
  } cases[] = {
      {"/video/x.MP4", ".MP4", "/video"},
      {"/v/x.avi", ".avi", "/v"},
      {"/dir.1/noext", ".1/noext", "/dir.1"},  // a dot in a directory counts
      {"/noext", "", ""},
      {"x.mp4", ".mp4", "x.mp4"},  // a bare name is its own directory part
      {"rel/a/b.tar.gz", ".gz", "rel/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ext, file_extension(c.path)) << c.path;
    EXPECT_EQ(c.dir, dir_name(c.path)) << c.path;
  }
}

class MakeDirs : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_make_dirs_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl has to be a writable array rather than a
    // pointer to a literal.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    // Single quotes keep the root path one shell word.
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  static bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string root_;
};

TEST_F(MakeDirs, CreatesParentsAcceptsExistingRefusesFiles) {
  EXPECT_TRUE(make_dirs(root_ + "/a/b/c"));
  EXPECT_TRUE(is_dir(root_ + "/a/b/c"));
  EXPECT_TRUE(make_dirs(root_ + "/a/b"));   // exists already
  EXPECT_TRUE(make_dirs(root_ + "/t/u/"));  // trailing separator
  EXPECT_TRUE(is_dir(root_ + "/t/u"));
  std::ofstream(root_ + "/file") << "x";
  // A plain file, whether at the target or on the way to it, makes the call fail instead of
  // counting as a directory.
  EXPECT_FALSE(make_dirs(root_ + "/file"));
  EXPECT_FALSE(make_dirs(root_ + "/file/sub"));
  EXPECT_FALSE(make_dirs(""));  // nothing to create, no separator to climb
}

}  // namespace
}  // namespace gw
