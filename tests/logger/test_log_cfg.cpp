// Reading Log.properties: defaults, every key, words, limits and lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include "log_cfg_heap.h"
#include "log_path.h"
#include "test_util.h"
#include "vylog/log_cfg.h"

namespace {

using vylog_test::TempDir;
using List = std::vector<std::string>;

// One row of the load table. When ini is null no file is written, so the path names a missing
// file. before runs on the new config ahead of load, which lets a case show which earlier values
// load keeps or resets. check sees the config after load.
struct CfgCase {
  const char* name;
  const char* ini;  // null: no file at all
  std::function<void(Log_Cfg_T&)> before;
  std::function<void(const Log_Cfg_T&)> check;
};

// Values of a Log_Cfg_T built with "DERER.log" when load finds no key in a [logger] section.
// maxsize 0xA00000 is 10485760 bytes, subjects has all 32 bits set, and level and console_level
// both start at 7.
void expect_defaults(const Log_Cfg_T& c) {
  EXPECT_STREQ(c.file(), "DERER.log");
  EXPECT_STREQ(c.title(), "Running Information");
  EXPECT_EQ(c.maxsize(), 0xA00000u);
  EXPECT_EQ(c.maxcount(), 20);
  EXPECT_EQ(c.output(), 1u);
  EXPECT_EQ(c.level(), 7u);
  EXPECT_EQ(c.style(), 255u);
  EXPECT_EQ(c.subjects(), 0xFFFFFFFFu);
  EXPECT_FALSE(c.overwrite());
  EXPECT_FALSE(c.flush());
  EXPECT_TRUE(c.head());
  EXPECT_EQ(c.module(), 0);
  EXPECT_TRUE(c.include().empty());
  EXPECT_TRUE(c.exclude().empty());
  EXPECT_STREQ(c.section(), "logger");
  EXPECT_EQ(c.mode(), 0);
  EXPECT_STREQ(c.locale(), ".ACP");
  EXPECT_EQ(c.console_level(), 7u);
  EXPECT_EQ(c.charset(), 0);
  EXPECT_EQ(c.start_time(), 0);
  EXPECT_EQ(c.start_tick(), 0u);
}

// Each row runs through VylogCfgTable.Loads. The rows pin how load reads a file: a missing file or
// section gives defaults, and level words map to numbers (info 15, debug 63, full 0xFFFFFFFF, none
// 0, an unknown word 0). They also cover style words, the maxsize floor of 11264, and how lists
// are split.
const CfgCase kCases[] = {
    {"no file", nullptr, nullptr, expect_defaults},
    {"empty section", "[logger]\n", nullptr, expect_defaults},
    {"other section only", "[other]\nlevel=63\nstyle=none\n", nullptr, expect_defaults},
    {"missing file turns overwrite and flush off, keeps the rest", nullptr,
     [](Log_Cfg_T& c) {
       // Set before load to show that a missing file turns only overwrite and flush back off;
       // head, level and maxcount keep these values.
       c.set_overwrite(true);
       c.set_flush(true);
       c.set_head(false);
       c.set_level(63);
       c.set_maxcount(4);
     },
     [](const Log_Cfg_T& c) {
       EXPECT_FALSE(c.overwrite());
       EXPECT_FALSE(c.flush());
       EXPECT_FALSE(c.head());
       EXPECT_EQ(c.level(), 63u);
       EXPECT_EQ(c.maxcount(), 4);
     }},
    {"every key",
     "[logger]\noutput=3\nsubjects=0x0f\nmaxsize=20000\noverwrite=1\nflush=2\nmaxcount=5\n"
     "mode=1\nhead=0\nlocale=C.UTF-8\ncharset=2\nlevel=0x3f\nstyle=126\nconsole_level=2\n"
     "title=Gateway Run\nfile=/var/tmp/x.log\ninclude=a;b\nexclude=c,d\n",
     nullptr,
     [](const Log_Cfg_T& c) {
       // flush=2 reads as true, so any nonzero number turns a flag on. level=0x3f is read as hex.
       // include is split at ';' and exclude at ','.
       EXPECT_EQ(c.output(), 3u);
       EXPECT_EQ(c.subjects(), 0x0fu);
       EXPECT_EQ(c.maxsize(), 20000u);
       EXPECT_TRUE(c.overwrite());
       EXPECT_TRUE(c.flush());
       EXPECT_EQ(c.maxcount(), 5);
       EXPECT_EQ(c.mode(), 1);
       EXPECT_FALSE(c.head());
       EXPECT_STREQ(c.locale(), "C.UTF-8");
       EXPECT_EQ(c.charset(), 2);
       EXPECT_EQ(c.level(), 63u);
       EXPECT_EQ(c.style(), 126u);
       EXPECT_EQ(c.console_level(), 2u);
       EXPECT_STREQ(c.title(), "Gateway Run");
       EXPECT_STREQ(c.file(), "/var/tmp/x.log");
       EXPECT_EQ(c.include(), (List{"a", "b"}));
       EXPECT_EQ(c.exclude(), (List{"c", "d"}));
     }},
    {"level info", "[logger]\nlevel=info\n", nullptr,
     [](const Log_Cfg_T& c) {
       // No console_level key is given, so console_level takes the level read from the file.
       EXPECT_EQ(c.level(), 15u);
       EXPECT_EQ(c.console_level(), 15u);
     }},
    {"level 0x3f", "[logger]\nlevel=0x3f\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 63u); }},
    {"level octal", "[logger]\nlevel=040\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 32u); }},
    {"level none", "[logger]\nlevel=none\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 0u); }},
    {"level Debug", "[logger]\nlevel=Debug\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 63u); }},
    {"level FULL", "[logger]\nlevel=FULL\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 0xFFFFFFFFu); }},
    {"level unknown word reads 0", "[logger]\nlevel=verbose\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 0u); }},
    {"empty value does not count", "[logger]\nlevel=\nstyle=\n", nullptr,
     [](const Log_Cfg_T& c) {
       // A key with nothing after '=' counts as absent, so the defaults stay instead of reading 0.
       EXPECT_EQ(c.level(), 7u);
       EXPECT_EQ(c.style(), 255u);
     }},
    {"debug without console_level", "[logger]\nlevel=debug\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.console_level(), 63u); }},
    {"debug with console_level low", "[logger]\nlevel=debug\nconsole_level=low\n", nullptr,
     [](const Log_Cfg_T& c) {
       // An explicit console_level wins over the value taken from level; "low" reads as 7.
       EXPECT_EQ(c.level(), 63u);
       EXPECT_EQ(c.console_level(), 7u);
     }},
    {"style none", "[logger]\nstyle=none\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.style(), 256u); }},
    {"style 61 stays", "[logger]\nstyle=61\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.style(), 61u); }},
    {"style Long", "[logger]\nstyle=Long\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.style(), 126u); }},
    {"style simple", "[logger]\nstyle=simple\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.style(), 61u); }},
    {"maxsize 100 is raised", "[logger]\nmaxsize=100\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.maxsize(), 11264u); }},
    {"maxsize 11263 is raised", "[logger]\nmaxsize=11263\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.maxsize(), 11264u); }},
    {"maxsize 11265 stays", "[logger]\nmaxsize=11265\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.maxsize(), 11265u); }},
    {"maxsize -1 is no limit", "[logger]\nmaxsize=-1\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.maxsize(), 0xFFFFFFFFu); }},
    {"maxsize raised even without the key", "[logger]\n", [](Log_Cfg_T& c) { c.set_maxsize(5); },
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.maxsize(), 11264u); }},
    {"charset 3 unchanged", "[logger]\ncharset=3\n", [](Log_Cfg_T& c) { c.set_charset(1); },
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.charset(), 1); }},
    {"charset -1 unchanged", "[logger]\ncharset=-1\n", nullptr, [](const Log_Cfg_T& c) { EXPECT_EQ(c.charset(), 0); }},
    {"head kept when missing, set by number", "[logger]\nhead=0x0\n", [](Log_Cfg_T& c) { c.set_head(true); },
     [](const Log_Cfg_T& c) { EXPECT_FALSE(c.head()); }},
    {"include list with quotes and an empty item", "[logger]\ninclude=ERR;'a,b';;x\n", nullptr,
     [](const Log_Cfg_T& c) {
       // Items are cut at ';' or ',' outside quotes. Quotes stay in the item, and the empty item
       // between ";;" is dropped.
       EXPECT_EQ(c.include(), (List{"ERR", "'a,b'", "x"}));
     }},
    {"lists are appended to", "[logger]\nexclude = \" q;r \" , s\n", [](Log_Cfg_T& c) { c.exclude().push_back("pre"); },
     [](const Log_Cfg_T& c) {
       // load appends to the list the config already holds instead of replacing it. Blanks around
       // an item are trimmed, but blanks inside quotes are kept.
       EXPECT_EQ(c.exclude(), (List{"pre", "\" q;r \"", "s"}));
     }},
    {"section and keys ignore case, blanks and comments",
     "; comment\n[Other]\nlevel=1\n  [LOGGER]  \r\n  Level = debug \r\n;style=none\nSTYLE=short\r\n", nullptr,
     [](const Log_Cfg_T& c) {
       // level=1 under [Other] is ignored. The header matches despite blanks, case and a CR. The
       // ";style=none" line is a comment, so style comes from STYLE=short, which is 61.
       EXPECT_EQ(c.level(), 63u);
       EXPECT_EQ(c.style(), 61u);
     }},
    {"first occurrence of a key wins", "[logger]\nlevel=info\nlevel=debug\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_EQ(c.level(), 15u); }},
    {"a value in quotes loses them", "[logger]\ntitle=\"My Title\"\n", nullptr,
     [](const Log_Cfg_T& c) { EXPECT_STREQ(c.title(), "My Title"); }},
    {"empty title and file keep theirs", "[logger]\ntitle=\nfile=\n", nullptr,
     [](const Log_Cfg_T& c) {
       // An empty title or file value leaves the constructor's strings in place.
       EXPECT_STREQ(c.title(), "Running Information");
       EXPECT_STREQ(c.file(), "DERER.log");
     }},
    {"unparsable numbers read 0", "[logger]\nmaxcount=abc\noutput=x\n", nullptr,
     [](const Log_Cfg_T& c) {
       // Text that is not a number reads as 0 and replaces the default. An empty value does not.
       EXPECT_EQ(c.maxcount(), 0);
       EXPECT_EQ(c.output(), 0u);
     }},
};

class VylogCfgTable : public ::testing::TestWithParam<CfgCase> {};

// Each case gets its own temp directory. load returns 0 and records the path even when no file was
// written.
TEST_P(VylogCfgTable, Loads) {
  const CfgCase& tc = GetParam();
  TempDir dir;
  std::string path = dir / "Log.properties";
  if (tc.ini != nullptr) vylog_test::write_file(path, tc.ini);
  Log_Cfg_T cfg("DERER.log");
  // before must run after construction and before load, because load decides which of these values
  // to keep.
  if (tc.before) tc.before(cfg);
  EXPECT_EQ(cfg.load(path.c_str()), 0);
  EXPECT_STREQ(cfg.config_path(), path.c_str());
  tc.check(cfg);
}

// A gtest name may hold only letters, digits and '_'. Every other character becomes '_', so "level
// 0x3f" turns into "level_0x3f".
INSTANTIATE_TEST_SUITE_P(Fixtures, VylogCfgTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CfgCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return n;
                         });

// A 3000-byte value is not rejected. The title keeps its first 1023 bytes.
TEST(VylogCfgLoad, LongValuesAreCutAt1023Bytes) {
  TempDir dir;
  std::string path = dir / "Log.properties";
  vylog_test::write_file(path, "[logger]\ntitle=" + std::string(3000, 't') + "\n");
  Log_Cfg_T cfg;
  cfg.load(path.c_str());
  EXPECT_EQ(std::string(cfg.title()), std::string(1023, 't'));
}

// A relative name is resolved against module_dir(-1). The process id keeps parallel runs from
// sharing one file.
TEST(VylogCfgLoad, RelativePathIsTakenFromTheLoggersModule) {
  std::string dir = vylog::module_dir(-1);
  ASSERT_FALSE(dir.empty());
  std::string name = "vylog-rel-" + std::to_string(getpid()) + ".properties";
  vylog_test::write_file(dir + name, "[logger]\nlevel=info\n");
  Log_Cfg_T cfg;
  cfg.load(name.c_str());
  // The file is removed right after load and before the checks, so a failing expectation leaves
  // nothing behind in the module directory. config_path holds the joined full path.
  unlink((dir + name).c_str());
  EXPECT_EQ(cfg.level(), 15u);
  EXPECT_EQ(std::string(cfg.config_path()), dir + name);
}

// config_changed compares the file's mtime with the stored config_time, and load(nullptr) reads
// the stored path again.
TEST(VylogCfgLoad, NullPathReadsTheStoredPathAgainAndTracksChanges) {
  TempDir dir;
  std::string path = dir / "Log.properties";
  vylog_test::write_file(path, "[logger]\nlevel=info\n");
  vylog_test::set_mtime(path, 1000000);
  Log_Cfg_T cfg;
  cfg.load(path.c_str());
  EXPECT_EQ(cfg.config_time(), 1000000);
  EXPECT_FALSE(cfg.config_changed());

  vylog_test::write_file(path, "[logger]\nlevel=debug\n");
  vylog_test::set_mtime(path, 1000005);
  // It reports 1000005 against 1000000 once and takes the new time, so the next call finds them
  // equal and returns false.
  EXPECT_TRUE(cfg.config_changed());
  EXPECT_FALSE(cfg.config_changed());
  cfg.load(nullptr);
  EXPECT_EQ(cfg.level(), 63u);

  // A missing file has mtime 0, which differs from the stored 1000005. The deletion therefore
  // counts as a change, and config_time becomes 0.
  unlink(path.c_str());
  EXPECT_TRUE(cfg.config_changed());
  EXPECT_EQ(cfg.config_time(), 0);
}

// With no path ever given, load(nullptr) reads nothing but acts as if the file were missing: flush
// goes off and level stays 63.
TEST(VylogCfgLoad, NoPathAtAllReadsNothing) {
  Log_Cfg_T cfg;
  cfg.set_flush(true);
  cfg.set_level(63);
  EXPECT_EQ(cfg.load(nullptr), 0);
  EXPECT_STREQ(cfg.config_path(), "");
  EXPECT_EQ(cfg.config_time(), 0);
  EXPECT_FALSE(cfg.config_changed());
  EXPECT_FALSE(cfg.flush());
  EXPECT_EQ(cfg.level(), 63u);
}

// Both the copy constructor and assignment must carry the strings, the numbers and the include
// list. The second constructor argument is what product() returns.
TEST(VylogCfgLoad, CopiesCarryEveryField) {
  Log_Cfg_T a("VY.log", "\tMerovel log file");
  a.set_level(63);
  a.set_style(126);
  a.set_flush(true);
  a.include().push_back("x");
  a.set_version("2.3.4");
  Log_Cfg_T b(a);
  Log_Cfg_T c;
  c = a;
  for (const Log_Cfg_T* p : {&b, &c}) {
    EXPECT_STREQ(p->file(), "VY.log");
    EXPECT_STREQ(p->product(), "\tMerovel log file");
    EXPECT_STREQ(p->version(), "2.3.4");
    EXPECT_EQ(p->level(), 63u);
    EXPECT_EQ(p->style(), 126u);
    EXPECT_TRUE(p->flush());
    EXPECT_EQ(p->include(), (List{"x"}));
  }
}

// VYLOG_SAMPLE is set by the build. The sample differs from the defaults only in level 15 and
// style 61; maxsize 10485760 equals the default 0xA00000.
TEST(VylogCfgLoad, TheSampleBesideTheProgramsLoads) {
  const std::string path = VYLOG_SAMPLE;
  ASSERT_TRUE(vylog_test::exists(path));
  Log_Cfg_T cfg;
  cfg.load(path.c_str());
  EXPECT_STREQ(cfg.file(), "DERER.log");
  EXPECT_EQ(cfg.level(), 15u);
  EXPECT_EQ(cfg.style(), 61u);
  EXPECT_EQ(cfg.maxsize(), 10485760u);
  EXPECT_EQ(cfg.maxcount(), 20);
  EXPECT_EQ(cfg.output(), 1u);
  EXPECT_TRUE(cfg.include().empty());
}

// Items lose surrounding blanks and empty ones are dropped. A quote that never closes keeps the
// rest of the text as one item, and a tab inside an item is kept.
TEST(VylogCfgWords, SplitListRules) {
  struct {
    const char* text;
    const char* seps;
    List want;
  } cases[] = {
      {"ERR;'a,b';;x", ";,", {"ERR", "'a,b'", "x"}},
      {" a , b ,, ", ";,", {"a", "b"}},
      {"\"x;y\";z", ";", {"\"x;y\"", "z"}},
      {"'open;never closed", ";", {"'open;never closed"}},
      {"", ";,", {}},
      {"a\tb", ";", {"a\tb"}},
  };
  for (const auto& c : cases) {
    List got;
    vylog::split_list(c.text, got, c.seps);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // An item longer than the limit is cut to 399 bytes, and splitting goes on with the next item,
  // so "y" still arrives.
  List got;
  vylog::split_list(std::string(500, 'z') + ";y", got, ";");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 399u);
}

// match_words ignores case. On a match it returns 0 and stores the word's value; with no match it
// returns -1 and leaves v as it was. "MEDIUM" gives 15 from kLevelWords and "Normal" gives 126
// from kStyleWords.
TEST(VylogCfgWords, MatchWords) {
  std::uint32_t v = 99;
  EXPECT_EQ(vylog::match_words(v, "MEDIUM", vylog::kLevelWords, 5), 0);
  EXPECT_EQ(v, 15u);
  EXPECT_EQ(vylog::match_words(v, "warn", vylog::kLevelWords, 5), -1);
  EXPECT_EQ(v, 15u);
  EXPECT_EQ(vylog::match_words(v, "Normal", vylog::kStyleWords, 4), 0);
  EXPECT_EQ(v, 126u);
}

}  // namespace
