// Where a download may write: the page's local path placed inside the download root (a
// table of refused and accepted paths), the directories made under it, the default root,
// the settings file, the writer by extension, and the temporary files beside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "download/download_files.h"
#include "download/download_folders.h"
#include "download/download_path.h"
#include "download/download_writer.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every entry below `dir`, as paths relative to it (links not followed).
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_download_paths_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    sibling_ = base_ + "/root2";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(outside_);
    fs::create_directories(sibling_);  // shares the root's name as a prefix
    write_file(outside_ + "/victim.mp4", "mine");
    fs::create_symlink(sibling_, root_ + "/sib");                       // a directory leading to it
    fs::create_symlink(outside_, root_ + "/out");                       // a directory leading out
    fs::create_symlink(root_ + "/sub", root_ + "/in");                  // a directory staying inside
    fs::create_symlink(outside_ + "/victim.mp4", root_ + "/link.mp4");  // a final name leading out
    write_file(root_ + "/file", "x");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_, root_, outside_, sibling_;
};

// `levels` directories named `name`, then x.mp4.
std::string deep(std::size_t levels, const std::string& name) {
  std::string p;
  for (std::size_t i = 0; i < levels; ++i) p += name + "/";
  return p + "x.mp4";
}

TEST_F(Sandbox, PathsOutsideTheRootOrMalformedAreRefusedBeforeAnythingIsMade) {
  const auto before = listing(base_);
  struct Case {
    std::string path;
    int want;
  };
  const Case cases[] = {
      {"../x.mp4", -1102},
      {"a/../../x.mp4", -1102},
      {"", -1102},
      {"dir/", -1102},
      {"dir/.", -1102},
      {"a\\b.mp4", -1102},
      {std::string("a\0b.mp4", 7), -1102},
      {"new/a\tb.mp4", -1102},
      {"x\x7f.mp4", -1102},
      {std::string(256, 'n') + ".mp4", -1102},
      {outside_ + "/x.mp4", -1102},
      {"/etc/x.mp4", -1102},
      {"link.mp4", -1102},   // a link at the final name, pointing out
      {"out/x.mp4", -1102},  // a linked directory leading out
      {"out/new/x.mp4", -1102},
      {root_ + "/out/x.mp4", -1102},
      {sibling_ + "/x.mp4", -1102},  // not inside: the root's name is only its prefix
      {"sib/x.mp4", -1102},
      {"file/x.mp4", -1102},  // a file where a directory is needed
      {"sub", -1102},         // a directory at the final name
      {"sub/x.mp4", 0},
      {"in/x.mp4", 0},  // a linked directory inside the root
      {"new/deeper/x.mp4", 0},
      {root_ + "/sub/x.mp4", 0},
      {"./sub/./x.mp4", 0},
      // Bounded before anything is looked at: length, depth, and the length once under the root.
      {deep(1200, "d"), -1102},
      {deep(20, std::string(250, 'n')), -1102},
      {deep(16, std::string(250, 'n')), -1102},
      {deep(64, "d"), -1102},  // 64 directories and the file: 65 names
      {deep(63, "d"), 0},
      {std::string(4092, '/') + "x.mp4", -1102},
  };
  for (const Case& c : cases) {
    gw::DownloadTarget t;
    EXPECT_EQ(gw::resolve_download_target(root_, c.path, t), c.want) << "path: " << c.path;
    if (c.want == 0) {
      EXPECT_EQ(t.root, fs::canonical(root_).string());
      EXPECT_EQ(t.name, "x.mp4");
      EXPECT_EQ((t.dir + "/").rfind(t.root + "/", 0), 0u) << t.dir;
    }
  }
  EXPECT_EQ(listing(base_), before) << "resolving made something";
  EXPECT_EQ(read_file(outside_ + "/victim.mp4"), "mine");
}

TEST_F(Sandbox, DirectoriesAreMadeOnlyUnderTheRoot) {
  gw::DownloadTarget t;
  ASSERT_EQ(gw::resolve_download_target(root_, "new/deeper/x.mp4", t), 0);
  EXPECT_EQ(t.missing, (std::vector<std::string>{"new", "deeper"}));
  ASSERT_EQ(gw::make_target_dirs(t), 0);
  EXPECT_TRUE(t.missing.empty());
  EXPECT_EQ(t.path(), fs::canonical(root_).string() + "/new/deeper/x.mp4");
  EXPECT_TRUE(fs::is_directory(root_ + "/new/deeper"));

  // A directory swapped for a link leading out between the check and the making.
  ASSERT_EQ(gw::resolve_download_target(root_, "later/x.mp4", t), 0);
  fs::create_symlink(outside_, root_ + "/later");
  EXPECT_EQ(gw::make_target_dirs(t), -1102);
  EXPECT_EQ(listing(outside_), (std::set<std::string>{"victim.mp4"}));

  // The same deeper down, below a directory made meanwhile: nothing is followed or left.
  ASSERT_EQ(gw::resolve_download_target(root_, "m1/m2/m3/x.mp4", t), 0);
  fs::create_directory(root_ + "/m1");
  fs::create_symlink(outside_, root_ + "/m1/m2");
  EXPECT_EQ(gw::make_target_dirs(t), -1102);
  EXPECT_EQ(listing(outside_), (std::set<std::string>{"victim.mp4"}));
  EXPECT_TRUE(fs::is_symlink(root_ + "/m1/m2"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/m1"), fs::directory_iterator()), 1);

  // An existing directory above the target's moved out meanwhile, a link to it left in its
  // place: the target's directory still resolves, but only through the link.
  for (const char* path : {"a/b/x.mp4", "a/b/c/x.mp4"}) {
    fs::create_directories(root_ + "/a/b");
    ASSERT_EQ(gw::resolve_download_target(root_, path, t), 0) << path;
    fs::rename(root_ + "/a", outside_ + "/a");
    fs::create_directory_symlink(outside_ + "/a", root_ + "/a");
    EXPECT_EQ(gw::make_target_dirs(t), -1102) << path;
    EXPECT_EQ(listing(outside_), (std::set<std::string>{"a", "a/b", "victim.mp4"})) << path;
    fs::remove(root_ + "/a");
    fs::remove_all(outside_ + "/a");
  }
}

TEST_F(Sandbox, AMissingRootIsMade) {
  gw::DownloadTarget t;
  const std::string fresh = base_ + "/fresh/downloads";
  ASSERT_EQ(gw::resolve_download_target(fresh, "a.wav", t), 0);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(t.path(), fs::canonical(fresh).string() + "/a.wav");
  EXPECT_EQ(gw::resolve_download_target(root_ + "/file/below", "a.wav", t), -1);
}

TEST_F(Sandbox, DefaultRootFollowsTheUsersDownloadDirectory) {
  const std::string home = base_ + "/home";
  fs::create_directories(home + "/.config");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(gw::default_download_root(), home + "/Downloads");
  write_file(home + "/.config/user-dirs.dirs",
             "# made by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
  EXPECT_EQ(gw::default_download_root(), home + "/Telechargements");
  ::setenv("XDG_DOWNLOAD_DIR", "/srv/dl", 1);
  EXPECT_EQ(gw::default_download_root(), "/srv/dl");
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST_F(Sandbox, SettingsFileAndEnvironment) {
  const std::string conf = base_ + "/Tarnway.conf";
  write_file(conf, "# the gateway's settings\n  download_root =  /data/dl  \nno equals sign\nempty =\nother=1\n");
  ::unsetenv("TARNWAY_DOWNLOAD_ROOT");
  ::unsetenv("TARNWAY_EMPTY");
  gw::Settings s = gw::Settings::load(conf);
  EXPECT_EQ(s.get("download_root", "def"), "/data/dl");
  EXPECT_STREQ(s.source("download_root"), "file");
  EXPECT_EQ(s.get("empty", "def"), "def");
  EXPECT_EQ(s.get("missing", "def"), "def");
  EXPECT_STREQ(s.source("missing"), "default");
  ::setenv("TARNWAY_DOWNLOAD_ROOT", "/env/dl", 1);
  EXPECT_EQ(s.get("download_root", "def"), "/env/dl");
  EXPECT_STREQ(s.source("download_root"), "environment");
  ::unsetenv("TARNWAY_DOWNLOAD_ROOT");
  EXPECT_EQ(gw::Settings::load(base_ + "/none.conf").get("download_root", "def"), "def");
}

TEST(DownloadWriterKind, ByExtensionAnyCase) {
  using gw::WriterKind;
  EXPECT_EQ(gw::writer_kind("a.mp4"), WriterKind::Media);
  EXPECT_EQ(gw::writer_kind("a.MP4"), WriterKind::Media);
  EXPECT_EQ(gw::writer_kind("a.Avi"), WriterKind::Media);
  EXPECT_EQ(gw::writer_kind("a.wav"), WriterKind::Wav);
  EXPECT_EQ(gw::writer_kind("a.jpg"), WriterKind::Picture);
  EXPECT_EQ(gw::writer_kind("a.JPEG"), WriterKind::Picture);
  EXPECT_EQ(gw::writer_kind("a.bmp"), WriterKind::Picture);
  for (const char* refused : {"a.png", "a.txt", "a", "a.mp4.part", "mp4"})
    EXPECT_FALSE(gw::writer_kind(refused)) << refused;
}

TEST_F(Sandbox, TemporaryFilesBesideTheTargetReplaceItOnlyOnCommit) {
  const std::string dir = fs::canonical(root_ + "/sub").string();
  write_file(dir + "/clip.mp4", "user's file");
  {
    gw::DownloadFiles files(dir, "clip.mp4");
    int fd = -1;
    const std::string first = files.create_next(&fd);
    ASSERT_FALSE(first.empty());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(fs::path(first).parent_path().string(), dir);
    EXPECT_EQ(fs::path(first).extension().string(), ".mp4");  // the writer is chosen by it
    const std::string second = files.create_next();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(files.first_size(), 3u);
    files.discard();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
  }
  EXPECT_EQ(read_file(dir + "/clip.mp4"), "user's file");
  EXPECT_EQ(listing(dir), (std::set<std::string>{"clip.mp4"}));

  {
    gw::DownloadFiles files(dir, "clip.mp4");
    write_file(files.create_next(), "whole");
    write_file(files.create_next(), "split 1");
    write_file(files.create_next(), "split 2");
    EXPECT_EQ(files.commit(), 0);
  }
  EXPECT_EQ(read_file(dir + "/clip.mp4"), "whole") << "the file the user named is replaced";
  EXPECT_EQ(read_file(dir + "/clip_1.mp4"), "split 1");
  EXPECT_EQ(read_file(dir + "/clip_2.mp4"), "split 2");
  EXPECT_EQ(listing(dir), (std::set<std::string>{"clip.mp4", "clip_1.mp4", "clip_2.mp4"})) << "no temporary left";

  // Files dropped without a commit leave nothing.
  {
    gw::DownloadFiles files(dir, "other.wav");
    EXPECT_FALSE(files.create_next().empty());
  }
  EXPECT_EQ(listing(dir), (std::set<std::string>{"clip.mp4", "clip_1.mp4", "clip_2.mp4"}));
}

// The user's files are put back exactly when anything at a name the download writes is not
// what may be replaced: a split name in use (before the split starts, or taken while it is
// written), or the named file turned into a link or a directory before the commit.
TEST_F(Sandbox, NamesInUseFailTheFilesAllTogetherAndLeaveTheUsersFiles) {
  const std::string dir = fs::canonical(root_ + "/sub").string();
  const std::string rec = dir + "/rec.mp4", rec1 = dir + "/rec_1.mp4";
  using Put = void (*)(const std::string& path, const std::string& outside);
  const Put as_file = [](const std::string& p, const std::string&) { write_file(p, "user's " + p); };
  const Put as_dir = [](const std::string& p, const std::string&) { fs::create_directory(p); };
  const Put as_link = [](const std::string& p, const std::string& out) { fs::create_symlink(out + "/victim.mp4", p); };
  struct Case {
    const char* what;
    std::string at;  // the name taken
    Put put;
    bool before_split;  // taken before the split file starts, else before the commit
  };
  const Case cases[] = {
      {"split name is a file", rec1, as_file, true},
      {"split name is a directory", rec1, as_dir, true},
      {"split name is a link", rec1, as_link, true},
      {"split name taken by a file meanwhile", rec1, as_file, false},
      {"split name taken by a directory meanwhile", rec1, as_dir, false},
      {"named file became a link", rec, as_link, false},
      {"named file became a directory", rec, as_dir, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    write_file(rec, "user's recording");
    if (c.at == rec && c.put != as_file) fs::remove(rec);
    if (c.before_split) c.put(c.at, outside_);
    const auto before = listing(dir);
    std::map<std::string, std::string> contents;
    for (const auto& name : before)
      if (fs::is_regular_file(fs::symlink_status(dir + "/" + name))) contents[name] = read_file(dir + "/" + name);
    if (!c.before_split) fs::remove_all(c.at);
    {
      gw::DownloadFiles files(dir, "rec.mp4");
      write_file(files.create_next(), "whole");
      const std::string split = files.create_next();
      if (c.before_split) {
        EXPECT_TRUE(split.empty()) << c.what;
      } else {
        ASSERT_FALSE(split.empty()) << c.what;
        write_file(split, "split");
        write_file(files.create_next(), "split 2");
        c.put(c.at, outside_);
      }
      EXPECT_EQ(files.commit(), -1) << c.what;
    }
    if (!c.before_split && c.at == rec) {
      EXPECT_FALSE(fs::exists(rec1)) << c.what << ": no split file left behind";
    } else {
      EXPECT_EQ(read_file(rec), "user's recording") << c.what;
    }
    if (c.put == as_file) {
      EXPECT_EQ(read_file(c.at), "user's " + c.at) << c.what;
    } else if (c.put == as_dir) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.at))) << c.what;
    } else {
      EXPECT_TRUE(fs::is_symlink(c.at)) << c.what;
    }
    for (const auto& [name, text] : contents) EXPECT_EQ(read_file(dir + "/" + name), text) << c.what << " " << name;
    for (const auto& name : listing(dir)) EXPECT_EQ(name.find(".part"), std::string::npos) << c.what << " " << name;
    EXPECT_FALSE(fs::exists(dir + "/rec_2.mp4")) << c.what;
    EXPECT_EQ(read_file(outside_ + "/victim.mp4"), "mine") << c.what;
  }
}

}  // namespace

// The folders made for a target go again when its files leave nothing in them, deepest
// first and only while empty; those that were there before, or that hold anything, stay. A
// folder two targets share goes with the last of them.
TEST_F(Sandbox, FoldersMadeForTargetsGoWithTheLastThatLeavesNothing) {
  auto folders = std::make_shared<gw::DownloadFolders>();
  const auto files_for = [&](const std::string& local) {
    gw::DownloadTarget t;
    EXPECT_EQ(gw::resolve_download_target(root_, local, t), 0) << local;
    gw::DownloadFolders::Claim claim;
    EXPECT_EQ(folders->make(t, claim), 0) << local;
    return std::make_unique<gw::DownloadFiles>(t, std::move(claim));
  };
  const std::set<std::string> before = listing(root_);

  auto files = files_for("sub/new/deeper/x.mp4");
  EXPECT_FALSE(files->create_next().empty());
  EXPECT_TRUE(fs::is_directory(root_ + "/sub/new/deeper"));
  files.reset();
  EXPECT_EQ(listing(root_), before) << "nothing stays of a download that left no file";

  // Something of another's in a folder made for it: that folder and those above stay.
  files = files_for("new/deeper/x.mp4");
  write_file(root_ + "/new/theirs", "x");
  files.reset();
  EXPECT_TRUE(fs::exists(root_ + "/new/theirs"));
  EXPECT_FALSE(fs::exists(root_ + "/new/deeper"));
  fs::remove_all(root_ + "/new");

  // A committed file keeps its folders.
  files = files_for("kept/x.mp4");
  ASSERT_FALSE(files->create_next().empty());
  ASSERT_EQ(files->commit(), 0);
  files.reset();
  EXPECT_TRUE(fs::is_regular_file(root_ + "/kept/x.mp4"));
  fs::remove_all(root_ + "/kept");

  // Two targets in one new folder: it goes with the last of them, in either order.
  for (const bool first_goes_first : {true, false}) {
    auto a = files_for("shared/a/x.mp4");
    auto b = files_for("shared/b/y.mp4");
    (first_goes_first ? a : b).reset();
    EXPECT_TRUE(fs::is_directory(root_ + "/shared")) << "held by the other";
    (first_goes_first ? b : a).reset();
    EXPECT_EQ(listing(root_), before) << first_goes_first;
  }

  // A made folder swapped for a link leading out: nothing outside is touched.
  files = files_for("swap/inner/x.mp4");
  fs::create_directory(outside_ + "/inner");
  fs::remove(root_ + "/swap/inner");
  fs::remove(root_ + "/swap");
  fs::create_directory_symlink(outside_, root_ + "/swap");
  files.reset();
  EXPECT_TRUE(fs::is_directory(outside_ + "/inner"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/swap"));
}
