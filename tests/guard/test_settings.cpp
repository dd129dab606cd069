// settings.xml: entries, attributes and their defaults, the kill flag, and files that
// cannot be used.
#include <gtest/gtest.h>
#include <unistd.h>

#include "guard_fixture.h"
#include "settings.h"

namespace {

using guard::Settings;
using guard::SettingsStatus;
using guard_test::ScratchDir;

TEST(GuardSettings, EntriesInFileOrderWithDefaults) {
  ScratchDir dir;
  const std::string file = dir.write("settings.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<!-- watched programs -->
<Anything killAllProgramWhenQuit="1">
  <Exe path="/opt/gw/Tarnway" arg="-p &quot;9585&quot;" timeout="30" silence="1"/>
  text between elements
  <exe path="/bin/lower-case-is-not-Exe"/>
  <Program path="/bin/other"/>
  <Exe path="..\bin\tool"/>
  <Exe arg="no path"/>
  <Exe path=""/>
  <Exe path="x" timeout="-2" silence="0"><Exe path="/nested/is/not/a/child/of/the/root"/></Exe>
</Anything>
)");
  Settings s;
  ASSERT_EQ(guard::read_settings(file, dir.path(), s).status, SettingsStatus::Ok);
  EXPECT_TRUE(s.kill_all);
  ASSERT_EQ(s.entries.size(), 2u);

  EXPECT_EQ(s.entries[0].path, "/opt/gw/Tarnway");
  EXPECT_EQ(s.entries[0].arg, "-p \"9585\"");
  EXPECT_EQ(s.entries[0].timeout, 30);
  EXPECT_TRUE(s.entries[0].silence);
  EXPECT_FALSE(s.entries[0].last_check.has_value());
  EXPECT_EQ(s.entries[0].pid, guard::kNoPid);

  EXPECT_EQ(s.entries[1].path, dir.path() + "/../bin/tool");
  EXPECT_EQ(s.entries[1].arg, "");
  EXPECT_EQ(s.entries[1].timeout, 0);
  EXPECT_FALSE(s.entries[1].silence);

  // The two entries without a usable path, and "x", whose negative interval would start it
  // at every pass.
  ASSERT_EQ(s.skipped.size(), 3u);
  EXPECT_EQ(s.skipped[2], "Exe #5 has a negative timeout (-2)");
}

TEST(GuardSettings, OnlyExactlyOneTurnsKillingOn) {
  const std::pair<const char*, bool> cases[] = {
      {R"(<S killAllProgramWhenQuit="1"/>)", true},
      {R"(<S killAllProgramWhenQuit=" 01"/>)", true},   // read as a decimal number
      {R"(<S killAllProgramWhenQuit="1abc"/>)", true},  // digits up to the first other character
      {R"(<S killAllProgramWhenQuit="2"/>)", false},
      {R"(<S killAllProgramWhenQuit="0"/>)", false},
      {R"(<S killAllProgramWhenQuit="0x1"/>)", false},
      {R"(<S killAllProgramWhenQuit="yes"/>)", false},
      {R"(<S killallprogramwhenquit="1"/>)", false},
      {R"(<S/>)", false},
  };
  ScratchDir dir;
  for (const auto& [xml, kill] : cases) {
    Settings s;
    ASSERT_EQ(guard::read_settings(dir.write("settings.xml", xml), dir.path(), s).status, SettingsStatus::Ok) << xml;
    EXPECT_EQ(s.kill_all, kill) << xml;
  }
}

TEST(GuardSettings, NumbersReadTheWayAtoiDoes) {
  EXPECT_EQ(guard::decimal_value(nullptr), 0);
  EXPECT_EQ(guard::decimal_value(""), 0);
  EXPECT_EQ(guard::decimal_value("  42s"), 42);
  EXPECT_EQ(guard::decimal_value("-7"), -7);
  EXPECT_EQ(guard::decimal_value("99999999999"), 2147483647);
  EXPECT_EQ(guard::decimal_value("-99999999999"), -2147483647 - 1);
}

TEST(GuardSettings, UnusableFilesLeaveTheListEmpty) {
  ScratchDir dir;
  const std::pair<const char*, SettingsStatus> cases[] = {
      {"", SettingsStatus::Malformed},  // no root element
      {"   \n", SettingsStatus::Malformed},
      {"<S killAllProgramWhenQuit=\"1\"><Exe path=\"/bin/a\"/>", SettingsStatus::Malformed},
      {"<S><Exe path=\"/bin/a/></S>", SettingsStatus::Malformed},
      {"not xml at all", SettingsStatus::Malformed},
  };
  // What would take the parser's stack (it recurses once per level) or the guard's memory.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "<a>";
  for (int i = 0; i < 50000; ++i) deep += "</a>";
  const std::string big = "<S>" + std::string(10 * 1024 * 1024, ' ') + "</S>";
  // The same nesting behind what a reader other than the parser would take for its end: a
  // DOCTYPE whose bracketed subset holds '>' and an open comment, a name holding a quote.
  std::string nested;
  for (int i = 0; i < 140000; ++i) nested += "<a>";
  for (int i = 0; i < 140000; ++i) nested += "</a>";
  const std::string behind_doctype = "<!DOCTYPE x [><!--]>" + nested;
  const std::string behind_quote = "<S\">" + nested + "</S\">";
  const std::string behind_bom = "\xEF\xBB\xBF" + nested;
  // 64 levels with the root, attributes holding '>', after a DOCTYPE with a subset
  std::string just_deep_enough = "<!DOCTYPE S [<!ELEMENT S ANY>]><S>";
  for (int i = 1; i < 64; ++i) just_deep_enough += "<a v='>'><!-- <b> --><![CDATA[<c>]]><d/>";
  for (int i = 1; i < 64; ++i) just_deep_enough += "</a>";
  just_deep_enough += "</S>";
  const std::pair<const std::string*, const char*> limits[] = {
      {&deep, "nested deeper than 64"},
      {&big, "larger than 1048576 bytes"},
      {&behind_doctype, "nested deeper than 64"},
      {&behind_quote, "nested deeper than 64"},
      {&behind_bom, "nested deeper than 64"},
  };
  for (const auto& [text, why] : limits) {
    Settings s;
    guard::SettingsResult r = guard::read_settings(dir.write("settings.xml", *text), dir.path(), s);
    EXPECT_EQ(r.status, SettingsStatus::Malformed) << why;
    EXPECT_NE(r.why.find(why), std::string::npos) << r.why;
    EXPECT_TRUE(s.entries.empty());
  }
  {
    Settings s;
    EXPECT_EQ(guard::read_settings(dir.write("settings.xml", just_deep_enough), dir.path(), s).status,
              SettingsStatus::Ok);
    EXPECT_EQ(
        guard::read_settings(dir.write("settings.xml", "<S><a><b/>" + std::string(1024 * 1024 - 18, ' ') + "</a></S>"),
                             dir.path(), s)
            .status,
        SettingsStatus::Ok)
        << "exactly 1 MiB";
  }
  for (const auto& [text, status] : cases) {
    Settings s;
    guard::SettingsResult r = guard::read_settings(dir.write("settings.xml", text), dir.path(), s);
    EXPECT_EQ(r.status, status) << text;
    EXPECT_FALSE(r.why.empty()) << text;
    EXPECT_FALSE(s.kill_all);
    EXPECT_TRUE(s.entries.empty());
  }
  Settings s;
  EXPECT_EQ(guard::read_settings(dir / "absent.xml", dir.path(), s).status, SettingsStatus::Missing);
  EXPECT_EQ(guard::read_settings(dir.path(), dir.path(), s).status, SettingsStatus::Unreadable);
}

// A root guard runs what the file names as root: nobody else may be able to change it.
TEST(GuardSettings, RootRefusesAFileOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir dir;
  const char* xml = R"(<S killAllProgramWhenQuit="1"><Exe path="/bin/a"/></S>)";
  Settings s;
  for (mode_t mode : {0664, 0646, 0666}) {
    const std::string file = dir.write("settings.xml", xml, mode);
    EXPECT_EQ(guard::read_settings(file, dir.path(), s).status, SettingsStatus::Refused) << mode;
    EXPECT_TRUE(s.entries.empty());
    EXPECT_FALSE(s.kill_all);
  }
  const std::string file = dir.write("settings.xml", xml, 0644);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(guard::read_settings(file, dir.path(), s).status, SettingsStatus::Refused);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(guard::read_settings(file, dir.path(), s).status, SettingsStatus::Ok);
  EXPECT_EQ(s.entries.size(), 1u);
}

}  // namespace
