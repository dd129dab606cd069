// The trust walk: directories and files that others can change, links, and loading the
// very file that was checked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "trust/file_trust.h"

namespace {

namespace fs = std::filesystem;
using filetrust::Links;

// A tree of the test's own below the temporary directory: "a/b/file" (0755, 0755, 0644).
class TrustTree : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trust_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
    root_ = real;
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/a/b");
    ::chmod((root_ + "/a").c_str(), 0755);
    ::chmod((root_ + "/a/b").c_str(), 0755);
    std::ofstream(file()) << "x";
    ::chmod(file().c_str(), 0644);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file() const { return root_ + "/a/b/file"; }
  int check(const std::string& path, Links links = Links::Refuse) {
    filetrust::TrustedFile f;
    why_.clear();
    const int rc = filetrust::open_trusted(path, links, f, why_);
    EXPECT_EQ(rc == 0, f.fd() >= 0) << path;
    if (rc == 0) resolved_ = f.path();
    return rc;
  }

  std::string root_;
  std::string why_;
  std::string resolved_;
};

TEST_F(TrustTree, ModesAlongThePath) {
  struct Case {
    const char* what;
    const char* part;  // below the tree's root
    mode_t mode;
    int expected;
  };
  const Case cases[] = {
      {"all closed", "a", 0755, 0},
      {"directory writable by all", "a", 0777, EPERM},
      {"directory writable by its group", "a/b", 0775, EPERM},
      {"sticky directory writable by all (like /tmp)", "a", 01777, 0},
      {"file writable by all", "a/b/file", 0666, EPERM},
      {"file writable by its group", "a/b/file", 0664, EPERM},
      {"file closed to its owner too", "a/b/file", 0400, 0},
  };
  for (const Case& c : cases) {
    const std::string part = root_ + "/" + c.part;
    struct stat before;
    ASSERT_EQ(::stat(part.c_str(), &before), 0);
    ::chmod(part.c_str(), c.mode);
    EXPECT_EQ(check(file()), c.expected) << c.what << ": " << why_;
    if (c.expected == EPERM) {
      EXPECT_EQ(why_.rfind(part + ": ", 0), 0u) << c.what << " names the part: " << why_;
    }
    ::chmod(part.c_str(), before.st_mode & 07777);
  }
  // The tree itself under a directory writable by all, anywhere above.
  ::chmod(root_.c_str(), 0777);
  EXPECT_EQ(check(file()), EPERM) << why_;
  ::chmod(root_.c_str(), 0755);
}

TEST_F(TrustTree, PathsThatAreNotAFile) {
  EXPECT_EQ(check("a/b/file"), EINVAL);
  EXPECT_EQ(check(root_ + "/a/b/absent"), ENOENT);
  EXPECT_EQ(check(root_ + "/a/b"), EISDIR);
  EXPECT_EQ(check(file() + "/more"), ENOTDIR);
  ASSERT_EQ(::mkfifo((root_ + "/a/fifo").c_str(), 0644), 0);
  EXPECT_EQ(check(root_ + "/a/fifo"), EPERM) << "never opened for reading, so it cannot block";
  EXPECT_EQ(check(root_ + "/./a/../a/b/./file"), 0);
  EXPECT_EQ(resolved_, file());
}

TEST_F(TrustTree, LinksRefusedOrFollowedOnlyThroughTrustedDirectories) {
  fs::create_symlink("b/file", root_ + "/a/link");
  fs::create_directory_symlink(root_ + "/a/b", root_ + "/dirlink");
  EXPECT_EQ(check(root_ + "/a/link"), EPERM);
  EXPECT_EQ(check(root_ + "/dirlink/file"), EPERM);
  EXPECT_EQ(check(root_ + "/a/link", Links::FollowTrusted), 0) << why_;
  EXPECT_EQ(resolved_, file());
  EXPECT_EQ(check(root_ + "/dirlink/file", Links::FollowTrusted), 0) << why_;
  EXPECT_EQ(resolved_, file());

  // A link is no way around a directory that others can write.
  fs::create_directory(root_ + "/open");
  ::chmod((root_ + "/open").c_str(), 0777);
  std::ofstream(root_ + "/open/file") << "x";
  ::chmod((root_ + "/open/file").c_str(), 0644);
  fs::create_symlink(root_ + "/open/file", root_ + "/a/to_open");
  EXPECT_EQ(check(root_ + "/a/to_open", Links::FollowTrusted), EPERM) << why_;

  fs::create_symlink("loop2", root_ + "/a/loop1");
  fs::create_symlink("loop1", root_ + "/a/loop2");
  EXPECT_EQ(check(root_ + "/a/loop1", Links::FollowTrusted), ELOOP);
}

// What only root can set up: parts owned by another user.
TEST_F(TrustTree, PartsOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  for (const char* part : {"a", "a/b", "a/b/file"}) {
    const std::string p = root_ + "/" + part;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(file()), EPERM) << part;
    EXPECT_NE(why_.find("owned by another user"), std::string::npos) << why_;
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  }
  // In a sticky directory anybody may add an entry: another user's link is not followed.
  ::chmod((root_ + "/a").c_str(), 01777);
  fs::create_symlink("b/file", root_ + "/a/theirs");
  ASSERT_EQ(::lchown((root_ + "/a/theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(check(root_ + "/a/theirs", Links::FollowTrusted), EPERM) << why_;
  EXPECT_EQ(check(file()), 0) << why_;
}

TEST_F(TrustTree, LoadsTheFileItChecked) {
  const std::string so = root_ + "/a/b/fixture.so";
  fs::copy_file(FIXTURE_SO, so);
  ::chmod(so.c_str(), 0755);
  void* h = nullptr;
  std::string why;
  ASSERT_EQ(filetrust::dlopen_trusted(so, RTLD_NOW | RTLD_LOCAL, h, why), 0) << why;
  ASSERT_NE(h, nullptr);
  auto answer = reinterpret_cast<int (*)()>(::dlsym(h, "trust_fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Loaded by its own path, so that $ORIGIN names its folder.
  char origin[PATH_MAX] = {};
  ASSERT_EQ(::dlinfo(h, RTLD_DI_ORIGIN, origin), 0);
  EXPECT_EQ(std::string(origin), root_ + "/a/b");
  ::dlclose(h);

  // Swapped for a link after it was loaded once: refused, nothing loaded.
  const std::string other = root_ + "/a/other.so";
  fs::copy_file(FIXTURE_SO, other);
  ::chmod(other.c_str(), 0755);
  fs::remove(so);
  fs::create_symlink(other, so);
  EXPECT_EQ(filetrust::dlopen_trusted(so, RTLD_NOW | RTLD_LOCAL, h, why), EPERM) << why;
  EXPECT_EQ(h, nullptr);
  // Through a directory writable by all: refused.
  ::chmod((root_ + "/a").c_str(), 0777);
  EXPECT_EQ(filetrust::dlopen_trusted(other, RTLD_NOW | RTLD_LOCAL, h, why), EPERM) << why;
  ::chmod((root_ + "/a").c_str(), 0755);
  // Not a shared object: the loader's own failure.
  EXPECT_EQ(filetrust::dlopen_trusted(file(), RTLD_NOW | RTLD_LOCAL, h, why), EIO);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
