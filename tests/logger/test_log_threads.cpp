// Eight threads logging at once: every line whole, in order per thread, nothing lost.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "log_rotate.h"
#include "vylog/vylog.h"
#include "writer_fixture.h"

namespace {

using vylog_test::VylogWriterTest;

struct ThreadCase {
  std::uint32_t style;
  std::uint32_t maxsize;  // small enough to rotate many times, or no limit
  const char* head;       // the line head as a regular expression
};

class VylogThreads : public VylogWriterTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(VylogThreads, LinesStayWhole) {
  const ThreadCase& tc = GetParam();
  cfg.set_style(tc.style);
  cfg.set_maxsize(tc.maxsize);
  cfg.set_maxcount(0);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string pad(120, 'z');
  {
    auto log = open_logger();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 2 == 0) {
            VYLOG_INFO(log.get(), "t%d n%d %s", t, i, pad.c_str());
          } else {
            VYLOG_ERROR(log.get(), "t%d n%d %s", t, i, pad.c_str());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string all;
  for (const std::string& f : vylog::dated_files(file)) all += vylog_test::read_file(f);
  all += vylog_test::read_file(file);

  const vylog_test::Re line_re(std::string(tc.head) + R"( t(\d) n(\d+) z{120})");
  std::map<int, int> next;  // per thread: the number its next line must carry
  int lines = 0;
  for (const std::string& line : vylog_test::split_lines(all)) {
    std::vector<std::string> m;
    ASSERT_TRUE(line_re.match(line, &m)) << "torn or malformed: '" << line << "'";
    // The head's own group (the level) comes first.
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
    next[t] = std::stoi(m[2]) + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, VylogThreads,
    ::testing::Values(
        ThreadCase{61, 0xFFFFFFFFu, R"(\[\d\d:\d\d:\d\d \d{3}\]\[(ERR|INF)\]\[Tx[0-9a-f]{4,}\])"},
        ThreadCase{126, 0xFFFFFFFFu,
                   R"(\[\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3}\]\[(ERR|INF)\]\[Px[0-9a-f]{4,}\]\[Tx[0-9a-f]{4,}\])"},
        ThreadCase{61, 11264, R"(\[\d\d:\d\d:\d\d \d{3}\]\[(ERR|INF)\]\[Tx[0-9a-f]{4,}\])"}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) {
      return "style" + std::to_string(info.param.style) + (info.param.maxsize == 0xFFFFFFFFu ? "" : "_rotating");
    });

}  // namespace
