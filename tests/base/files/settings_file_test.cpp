// The one settings-file reader: how lines split, and the refusal of a file that holds a
// secret (any name of the one list) while group or others can read it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "files/program_dir.h"
#include "files/settings_file.h"
#include "files/settings_line.h"

namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char d[] = "/tmp/settingsXXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir_ = d;
    path_ = dir_ + "/x.conf";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/link.conf").c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_, std::ios::trunc) << text;
    // The mode is set by chmod after writing because chmod, unlike file creation, is not narrowed
    // by the umask, so each case sees exactly the bits it names.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SettingsFileTest, LinesSplitAtTheFirstEqualsSign) {
  write(
      "# a comment = no setting\n"
      "\n"
      "  plain =  value with blanks \t\r\n"
      "url=http://h/?a=b\n"
      "no equals sign\n"
      " = no key\n"
      "empty =\n"
      "twice = 1\n"
      "twice = 2\n"
      "last = no line end",
      0644);
  const files::SettingsFile f = files::SettingsFile::read(path_);
  EXPECT_TRUE(f.found());
  EXPECT_FALSE(f.refused());
  // Blanks, tab and carriage return are trimmed from both sides of name and value, while inner
  // blanks stay.
  EXPECT_EQ(f.get("plain"), "value with blanks");
  // Only the first '=' splits, so the later one in the query stays in the value.
  EXPECT_EQ(f.get("url"), "http://h/?a=b");
  EXPECT_EQ(f.get("empty", "def"), "");
  EXPECT_EQ(f.get("twice"), "2");
  EXPECT_EQ(f.get("last"), "no line end");
  EXPECT_EQ(f.get("# a comment", "none"), "none");
  EXPECT_EQ(f.skipped_lines(), (std::vector<int>{5, 6}));
  EXPECT_EQ(f.values().size(), 5u);

  const files::SettingsFile missing = files::SettingsFile::read(dir_ + "/none.conf");
  EXPECT_FALSE(missing.found());
  EXPECT_TRUE(missing.values().empty());
}

TEST_F(SettingsFileTest, ASecretInAFileOthersCanReadRefusesTheWholeFile) {
  struct Case {
    const char* key;
    mode_t mode;
    bool refused;
  };
  // Mode 0600 keeps the file, and any group or other read bit refuses it. Names count as secret in
  // other cases and with extra text around them, yet monkey_count, which holds key inside a longer
  // word, does not.
  const Case cases[] = {
      {"console_password", 0600, false},
      {"console_password", 0640, true},
      {"console_password", 0604, true},
      {"producer_password.5", 0644, true},
      {"proxy_pwd", 0644, true},
      {"TokenSecret", 0644, true},
      {"key", 0644, true},
      {"download_root", 0644, false},
      {"monkey_count", 0644, false},
  };
  for (const Case& c : cases) {
    // The mode is printed in decimal, so 0640 shows as 416.
    SCOPED_TRACE(std::string(c.key) + " mode " + std::to_string(c.mode));
    write(std::string(c.key) + " = s3cret\nother = 1\n", c.mode);
    const files::SettingsFile f = files::SettingsFile::read(path_);
    EXPECT_EQ(f.refused(), c.refused);
    // A refusal drops every value, not only the secret one.
    EXPECT_EQ(f.get("other"), c.refused ? "" : "1");
    EXPECT_EQ(f.get(c.key), c.refused ? "" : "s3cret");
  }
  // The permissions are those of the file read, whatever name led to it.
  write("console_password = s3cret\n", 0644);
  // The read names the link itself, so a refusal shows the mode of the 0644 target was checked.
  ASSERT_EQ(::symlink(path_.c_str(), (dir_ + "/link.conf").c_str()), 0);
  EXPECT_TRUE(files::SettingsFile::read(dir_ + "/link.conf").refused());
}

// The same parser reads files with sections and other comment marks (the logger's).
TEST(SettingsLines, SectionsCommentsAndBlanksFollowTheSyntaxAsked) {
  using Kind = files::SettingsLine::Kind;
  struct Seen {
    int number;
    Kind kind;
    std::string name;
    std::string value;
    bool operator==(const Seen&) const = default;
  };
  const std::string text =
      "; semicolon\n"
      "[ Main ] trailing\n"
      "\x01\vkey\x02=\x1f value \x7f\n"
      "[open\n"
      "[a=b]\n"
      "no equals\n"
      "=x";
  auto read = [&](const files::SettingsSyntax& syntax) {
    std::vector<Seen> seen;
    files::parse_settings(text, syntax, [&](int n, files::SettingsLine& l) {
      // Blank lines are left out, and under the first syntax that includes the comment line; n is
      // the 1-based line number.
      if (l.kind != Kind::Blank) seen.push_back({n, l.kind, l.name, l.value});
    });
    return seen;
  };
  // With ';' and '#' as comment marks and both flags set, the semicolon line drops out. A bracket
  // line becomes a section named by its trimmed text, even with no closing bracket or with '='
  // inside, and text after ']' is ignored. Control bytes around the key are trimmed, while 0x7F
  // stays.
  EXPECT_EQ(read(files::SettingsSyntax{";#", true, true}), (std::vector<Seen>{{2, Kind::Section, "Main", ""},
                                                                              {3, Kind::Entry, "key", "value \x7f"},
                                                                              {4, Kind::Section, "open", ""},
                                                                              {5, Kind::Section, "a=b", ""},
                                                                              {6, Kind::NoEquals, "", ""},
                                                                              {7, Kind::Entry, "", "x"}}));
  // With the default syntax nothing is a comment or a section. Bracket lines without '=' are
  // NoEquals, '[a=b]' splits into an entry, control bytes stay in name and value, and an empty
  // name still gives an entry.
  EXPECT_EQ(read(files::SettingsSyntax{}), (std::vector<Seen>{{1, Kind::NoEquals, "", ""},
                                                              {2, Kind::NoEquals, "", ""},
                                                              {3, Kind::Entry, "\x01\vkey\x02", "\x1f value \x7f"},
                                                              {4, Kind::NoEquals, "", ""},
                                                              {5, Kind::Entry, "[a", "b]"},
                                                              {6, Kind::NoEquals, "", ""},
                                                              {7, Kind::Entry, "", "x"}}));
}

TEST(ProgramDir, IsTheDirectoryOfTheRunningProgram) {
  const std::string path = files::program_path();
  ASSERT_FALSE(path.empty());
  // The directory is the path up to its last '/', and the test binary progfiles_test must be an
  // executable file there.
  EXPECT_EQ(files::program_dir(), path.substr(0, path.rfind('/')));
  EXPECT_EQ(::access((files::program_dir() + "/progfiles_test").c_str(), X_OK), 0);
}

}  // namespace
