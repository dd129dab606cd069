// Log system: line heads, level filters, thread filter, outputs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "fresh_console.h"
#include "obl/obl.h"
#include "ystlog_internal.h"
#include "testsupport/char_capture.h"
#include "testsupport/syscall_count.h"
#include "yst/ystlog.h"

namespace {

// The console hook and what it caught.
constexpr auto capture = testsupport::catch_char;
constexpr auto take = testsupport::take_caught;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t e; (e = s.find("\r\n", at)) != std::string::npos; at = e + 2) out.push_back(s.substr(at, e + 2 - at));
  if (at < s.size()) out.push_back(s.substr(at));
  return out;
}

// Length of the head "== MM-DD hh:mm:ss [tid][LEVEL]: " at the start of l (0 when it is
// not there); the level name goes to *level.
size_t head_len(const std::string& l, std::string* level = nullptr) {
  const char* shape = "== 00-00 00:00:00 [";
  size_t i = 0;
  for (; shape[i]; ++i) {
    if (i >= l.size()) return 0;
    if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return 0;
  }
  size_t start = i;
  while (i < l.size() && l[i] == ' ') ++i;
  size_t digits = i;
  while (i < l.size() && isdigit(static_cast<unsigned char>(l[i]))) ++i;
  if (i == digits || i - start < 5 || l.compare(i, 2, "][") != 0) return 0;
  i += 2;
  size_t name = i;
  while (i < l.size() && (isalnum(static_cast<unsigned char>(l[i])) || l[i] == '_')) ++i;
  if (i == name || l.compare(i, 3, "]: ") != 0) return 0;
  if (level) *level = l.substr(name, i - name);
  return i + 3;
}

class YstLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ystlog::set_char_hook(capture);
    take();
  }

  FreshLogConsole console;
};

TEST_F(YstLog, LineHasTheExactHead) {
  xprintf("hello %d.\r\n", 5);
  std::string out = take();
  std::string level;
  size_t n = head_len(out, &level);
  ASSERT_GT(n, 0u) << out;
  EXPECT_EQ(level, "XX");
  EXPECT_EQ(out.substr(n), "hello 5.\r\n");
  char tid[16];
  snprintf(tid, sizeof tid, "[%5d]", OBL_GetCurrentThreadId());
  EXPECT_NE(out.find(tid), std::string::npos);
}

TEST_F(YstLog, EightThreadsGiveWholeLines) {
  constexpr int kThreads = 8, kLines = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &go] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) xlprintf(t % 2 ? "CR" : "XX", "thread %d line %d of text\r\n", t, i);
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  auto ls = lines(take());
  ASSERT_EQ(ls.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : ls) {
    std::string level;
    size_t n = head_len(l, &level);
    ASSERT_GT(n, 0u) << l;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(sscanf(l.c_str() + n, "thread %d line %d of text\r\n%n", &t, &i, &used), 2) << l;
    ASSERT_EQ(n + static_cast<size_t>(used), l.size()) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(level, t % 2 ? "CR" : "XX");
    EXPECT_EQ(i, next[t]++);  // each thread's lines in order, none lost
  }
}

// Each line names the thread that wrote it, however many threads log at once.
TEST_F(YstLog, EachThreadsLinesCarryItsOwnId) {
  constexpr int kThreads = 2;
  int ids[kThreads] = {};
  std::atomic<int> ready{0};
  std::atomic<int> turn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &ids, &ready, &turn] {
      ids[t] = static_cast<int>(syscall(SYS_gettid));
      // Both are alive before either logs, so that neither id can be the other's reused;
      // they log one after the other, so that an id kept for the whole process shows as the
      // first thread's on the second's line whatever the scheduling.
      ready.fetch_add(1);
      while (ready.load() < kThreads || turn.load() != t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      xprintf("thread %d\r\n", t);
      turn.store(t + 1);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_NE(ids[0], ids[1]);
  const auto ls = lines(take());
  ASSERT_EQ(ls.size(), static_cast<size_t>(kThreads));
  for (const auto& l : ls) {
    int t = -1;
    const size_t n = head_len(l);
    ASSERT_GT(n, 0u) << l;
    ASSERT_EQ(sscanf(l.c_str() + n, "thread %d", &t), 1) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    char tid[16];
    snprintf(tid, sizeof tid, "[%5d]", ids[t]);
    EXPECT_EQ(l.find(tid), 18u) << "thread " << t << " is " << ids[t] << ": " << l;
  }
}

// A forked child's lines carry the child's id, not the one its parent's thread had logged
// with before the fork.
TEST_F(YstLog, AForkedChildsLinesCarryItsOwnId) {
  xprintf("parent\r\n");
  take();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    xprintf("child\r\n");
    const std::string out = take();
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char tid[16];
  snprintf(tid, sizeof tid, "[%5d]", static_cast<int>(child));
  EXPECT_GT(head_len(got), 0u) << got;
  EXPECT_EQ(got.find(tid), 18u) << "the child is " << child << ", the parent " << getpid() << ": " << got;
}

TEST_F(YstLog, LevelFiltersAsATable) {
  using ystlog::Switch;
  YSTLog_RegisterCustomLevel("reg_only", "registered, never enabled");
  YSTLog_RegisterCustomLevel("reg_on", "registered and enabled");
  ASSERT_EQ(YSTLog_EnableCustomLevel("reg_on"), 1);
  ASSERT_EQ(YSTLog_EnableCustomLevel("unreg_on"), 1);
  struct Case {
    const char* level;
    Switch off;  // switch turned off for the case; LogEnabled with on=true means none
    bool switchOff;
    bool prints;
  };
  const Case cases[] = {
      {"XX", Switch::XX, false, true},
      {"IM", Switch::IM, false, true},
      {"IM", Switch::IM, true, false},
      {"EX", Switch::EX, true, false},
      {"CR", Switch::CR, true, false},
      {"UC", Switch::UC, true, false},
      {"CR", Switch::IM, true, true},
      {"XX", Switch::LogEnabled, true, false},
      {"reg_on", Switch::LogEnabled, true, false},
      {"reg_only", Switch::XX, false, false},
      {"reg_on", Switch::XX, true, true},
      {"unreg_on", Switch::XX, false, true},
      {"never_heard", Switch::XX, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.switchOff ? " with a switch off" : ""));
    if (c.switchOff) ystlog::set_switch(c.off, 0);
    xlprintf(c.level, "line %s\r\n", c.level);
    nprintf("answer\r\n");
    std::string out = take();
    EXPECT_EQ(out.find("line ") != std::string::npos, c.prints) << out;
    // Asked first, by callers that build what a line shows only for a line that is made.
    EXPECT_EQ(YSTLog_IsLevelOn(c.level), c.prints ? 1 : 0);
    EXPECT_NE(out.find("answer\r\n"), std::string::npos);  // console answers ignore levels
    ystlog::set_switch(c.off, 1);
  }
  // xprintf and xvprintf follow the XX switch.
  ystlog::set_switch(Switch::XX, 0);
  xprintf("hidden\r\n");
  EXPECT_EQ(take(), "");
}

TEST_F(YstLog, CustomLevelSetsAreBounded) {
  YSTLog_RegisterCustomLevel("dup", "first");
  YSTLog_RegisterCustomLevel("dup", "second");
  EXPECT_EQ(take(), "YSTLog_RegisterCustomLevel failed: exist.\r\n");
  for (int i = 0; i < 127; ++i) YSTLog_RegisterCustomLevel(("lv" + std::to_string(i)).c_str(), "m");
  EXPECT_EQ(take(), "");
  YSTLog_RegisterCustomLevel("one_too_many", "m");
  EXPECT_EQ(take(), "YSTLog_RegisterCustomLevel failed: full.\r\n");
  EXPECT_EQ(ystlog::registered_custom().size(), 128u);

  for (int i = 0; i < 16; ++i) ASSERT_EQ(YSTLog_EnableCustomLevel(("c" + std::to_string(i)).c_str()), 1);
  take();
  EXPECT_EQ(YSTLog_EnableCustomLevel("c16"), 0);
  EXPECT_NE(take().find("YSTLog_EnableCustomLevel overflow.\r\n"), std::string::npos);
}

// Checks with nothing enabled skip the level lock: enabling and disabling (one name in two
// slots, all at once) must keep that shortcut in step with the slots.
TEST_F(YstLog, CustomLevelsTurnOffAsTheyAreDisabled) {
  EXPECT_FALSE(ystlog::custom_enabled("a"));
  ASSERT_EQ(YSTLog_EnableCustomLevel("a"), 1);
  ASSERT_EQ(YSTLog_EnableCustomLevel("a"), 1);
  ASSERT_EQ(YSTLog_EnableCustomLevel("b"), 1);
  EXPECT_TRUE(ystlog::custom_enabled("a"));
  EXPECT_TRUE(ystlog::disable_custom("a"));
  EXPECT_FALSE(ystlog::custom_enabled("a"));
  EXPECT_TRUE(ystlog::custom_enabled("b"));
  EXPECT_TRUE(ystlog::disable_custom("b"));
  EXPECT_FALSE(ystlog::custom_enabled("b"));
  ASSERT_EQ(YSTLog_EnableCustomLevel("c"), 1);
  EXPECT_TRUE(ystlog::custom_enabled("c"));
  ystlog::disable_all_custom();
  EXPECT_FALSE(ystlog::custom_enabled("c"));
  ASSERT_EQ(YSTLog_EnableCustomLevel("c"), 1);
  EXPECT_TRUE(ystlog::custom_enabled("c"));
}

TEST_F(YstLog, ThreadFilterHidesOtherThreadsButNotAnswers) {
  ASSERT_EQ(ystlog::enable_thread(234), ystlog::ThreadAdd::Added);
  EXPECT_EQ(ystlog::enable_thread(234), ystlog::ThreadAdd::Exists);
  xprintf("from me\r\n");
  nprintf("answer\r\n");
  EXPECT_EQ(take(), "answer\r\n");
  EXPECT_EQ(YSTLog_IsLevelOn("XX"), 0);
  ystlog::enable_thread(OBL_GetCurrentThreadId());
  xprintf("from me\r\n");
  EXPECT_NE(take().find("from me"), std::string::npos);
  EXPECT_EQ(YSTLog_IsLevelOn("XX"), 1);
  for (int i = 0; i < 20; ++i) ystlog::enable_thread(1000 + i);
  EXPECT_EQ(ystlog::enabled_threads().size(), 16u);
  EXPECT_EQ(ystlog::enable_thread(5000), ystlog::ThreadAdd::Full);
  ystlog::clear_threads();
  xprintf("all again\r\n");
  EXPECT_NE(take().find("all again"), std::string::npos);
}

TEST_F(YstLog, PrintMemRowsOf16) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  YSTLog_PrintMem(bytes, 20);
  char title[64];
  snprintf(title, sizeof title, "print memery at 0x%016llX(20):\r\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes)));
  EXPECT_EQ(take(), std::string(title) +
                        "00000000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   ABCDEFGHIJKLMNOP\r\n"
                        "00000010: 51 52 53 54   QRST\r\n");
  YSTLog_PrintMem(bytes, 0);
  EXPECT_EQ(lines(take()).size(), 1u);
}

TEST_F(YstLog, TextFromOutsideStaysDataAndOverlongTextFailsWhole) {
  const char* outside = "%s%n%p";
  xprintf("%s\r\n", outside);
  std::string out = take();
  EXPECT_NE(out.find("]: %s%n%p\r\n"), std::string::npos);
  std::string huge(70000, 'z');
  xprintf("%s\r\n", huge.c_str());
  out = take();
  EXPECT_NE(out.find("]: xlvprintf failed: %s\r\n.\r\n"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find("zzz"), std::string::npos);
}

TEST_F(YstLog, OsLayerLinesBecomeXxLines) {
  OBL_SetPrintHook(xvprintf);
  OBL_CloseSocket(-1);
  OBL_SetPrintHook(nullptr);
  std::string out = take();
  EXPECT_GT(head_len(out), 0u);
  EXPECT_NE(out.find("[XX]: -1 close socket.\r\n"), std::string::npos);
}

TEST_F(YstLog, RingKeepsOutputWhileNoClientAndFlushesToTheClient) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ystlog::enable_buffer(true);
  ystlog::set_client(sv[0], true);  // still authenticating: output is withheld from it
  xprintf("kept for later\r\n");
  char buf[256];
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  ystlog::set_withheld(false);
  YSTLog_FlushLogBuffer();
  xprintf("live\r\n");
  OBL_Sleep(10);
  ssize_t n = recv(sv[1], buf, sizeof buf - 1, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_NE(got.find("]: kept for later\r\n"), std::string::npos);
  EXPECT_NE(got.find("]: live\r\n"), std::string::npos);
  YSTLog_Close();  // drops the client and frees the ring
  EXPECT_EQ(ystlog::client_socket(), -1);
  close(sv[1]);
}

std::atomic<uint32_t> g_tick{0};
uint32_t test_tick() { return g_tick.load(); }

// A client that takes nothing never holds up a logging thread: its bytes wait (or are lost
// once 1 MiB waits), and 60 s after its socket last took a byte it is dropped.
TEST_F(YstLog, StalledClientIsDroppedAfter60SecondsWithoutHoldingUpTheLogger) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string fill(4096, 'f');
  while (send(sv[0], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
  }
  ystlog::set_client(sv[0], false);
  g_tick = 0xFFFF8000u;  // the 60 s are counted across the wrap of the tick
  OBL_SetTickHook(test_tick);
  const auto start = std::chrono::steady_clock::now();
  std::string big(2000, 'b');
  for (int i = 0; i < 1000; ++i) xprintf("%s\r\n", big.c_str());  // 2 MB: more than may wait
  g_tick += 59999;
  xprintf("still waiting\r\n");
  EXPECT_EQ(ystlog::client_socket(), sv[0]);
  g_tick += 1;
  xprintf("the last straw\r\n");
  OBL_SetTickHook(nullptr);
  // The ticks are the test's own: a log call that waited for the client would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(ystlog::client_socket(), -1);
  xprintf("after the drop\r\n");
  EXPECT_NE(take().find("after the drop"), std::string::npos);  // output is back home
  close(sv[1]);
}

TEST_F(YstLog, RemoteConsoleTakesOutputUntilItAsksToDetach) {
  static std::string remote;
  static int answer = 0;
  ystlog::set_remote([](char*, int) { return 1; },
                     [](const char* t) {
                       remote += t;
                       return answer;
                     });
  xprintf("to remote\r\n");
  EXPECT_EQ(take(), "");
  EXPECT_NE(remote.find("]: to remote\r\n"), std::string::npos);
  answer = 1;
  nprintf("last\r\n");
  EXPECT_FALSE(ystlog::remote_attached());
  nprintf("back home\r\n");
  EXPECT_EQ(take(), "back home\r\n");
}

// A process that nobody watches (no console client, no ring buffer, no hook) still logs at
// the levels that are on, as the gateway does; such lines, and those of a level that is
// off or of a thread the filter leaves out, cost no system call once a thread has logged.
TEST(YstLogCost, LinesThatGoNowhereMakeNoSystemCall) {
  using ystlog::Switch;
  struct Case {
    const char* name;
    void (*setUp)();
  };
  const Case cases[] = {
      {"levels on, no output", [] {}},
      {"thread filter naming the thread", [] { ystlog::enable_thread(OBL_GetCurrentThreadId()); }},
      {"thread filter naming another thread", [] { ystlog::enable_thread(OBL_GetCurrentThreadId() + 1); }},
      {"log switched off", [] { ystlog::set_switch(Switch::LogEnabled, 0); }},
  };
  const auto lines = [] {
    xprintf("idle %d.\r\n", 1);
    xlprintf("EX", "keepalive %s.\r\n", "sent");
    xlprintf("CR", "no head%s", "\r\n");
    xlprintf("not_enabled", "custom level never enabled.\r\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLogConsole console;
    c.setUp();
    const auto made = testsupport::syscalls_made(lines, [&] {
      for (int i = 0; i < 50; ++i) lines();
    });
    if (!made) GTEST_SKIP() << "no seccomp filter on this system";
    EXPECT_TRUE(made->empty()) << made->size() << " system calls, the first number " << made->front();
  }
}

}  // namespace
