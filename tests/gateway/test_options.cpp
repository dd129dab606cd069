/*
 * Tests two things: command-line parsing, and the process helpers for signals, waiting and the
 * program's directory. The local parse() builds an argv, captures both output streams around
 * parse_options, and hands back the result code, the options and the captured text. The table then
 * checks the code, the listen URL and standard output of each successful run, and standard error
 * of every run. The Program tests call on_sigint directly, watch a waiting thread through /proc to
 * see that wait_for_quit sleeps until SIGTERM, and compare program_dir with the directory of
 * /proc/self/exe.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace gw {
namespace {

// One run of parse_options: its return code, the options it filled, and everything it wrote to
// standard output and standard error.
struct Parsed {
  int result;
  Options options;
  std::string out, err;
};

// args is taken by value because argv needs writable char pointers into these strings, and they
// must stay alive for the whole call; a program name is put first so the real options start at
// argv[1].
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Tarnway");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The trailing null keeps the usual argv[argc] == nullptr convention.
  argv.push_back(nullptr);
  Parsed p;
  // Capturing starts before the call so that getopt's own messages and the "optind" lines land in
  // p.err and p.out.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.result = parse_options(static_cast<int>(args.size()), argv.data(), p.options);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    int result;
    // Ignored when result is -1; such cases pass nullptr.
    const char* url;  // when result is 0
    const char* out;
    const char* err;  // a substring of standard error ("" none expected)
  } cases[] = {
      {{}, 0, "http://127.0.0.1:9585", "", ""},
      {{"-i", "0.0.0.0", "-p", "8080"}, 0, "http://0.0.0.0:8080", "optind: 3\noptind: 5\n", ""},
      {{"-p8080"}, 0, "http://127.0.0.1:8080", "optind: 2\n", ""},
      {{"-i0.0.0.0", "-p", "1", "-p", "65535"}, 0, "http://0.0.0.0:65535", "optind: 2\noptind: 4\noptind: 6\n", ""},
      {{"-x"}, 0, "http://127.0.0.1:9585", "optind: 2\n", "getopt: illegal option -- x\n"},
      {{"-xp", "81"}, 0, "http://127.0.0.1:81", "optind: 1\noptind: 3\n", "getopt: illegal option -- x\n"},
      {{"-p"}, 0, "http://127.0.0.1:9585", "optind: 2\n", "getopt: option requires an argument -- p\n"},
      // Parsing stops at the first non-option, and "--" is consumed.
      {{"extra", "-p", "81"}, 0, "http://127.0.0.1:9585", "", ""},
      {{"--", "-p", "81"}, 0, "http://127.0.0.1:9585", "", ""},
      {{"-", "-p", "81"}, 0, "http://127.0.0.1:9585", "", ""},
      {{"-p", "0"}, -1, nullptr, "", "invalid port"},
      {{"-p", "65536"}, -1, nullptr, "", "invalid port"},
      {{"-p", "abc"}, -1, nullptr, "", "invalid port"},
      {{"-p", "-5"}, -1, nullptr, "", "invalid port"},
      {{"-p", "+80"}, -1, nullptr, "", "invalid port"},
      {{"-p", "80x"}, -1, nullptr, "", "invalid port"},
      {{"-p", "0x50"}, -1, nullptr, "", "invalid port"},
      {{"-p", "99999999999999999999"}, -1, nullptr, "", "invalid port"},
      {{"-p", ""}, -1, nullptr, "", "invalid port"},
  };
  // The label joins the arguments with blanks so that a failure names the row that caused it.
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    Parsed p = parse(c.args);
    EXPECT_EQ(c.result, p.result) << label;
    // The URL and standard output are compared only for successful parses, since a refused port
    // leaves the options unchecked.
    if (c.result == 0) {
      EXPECT_EQ(c.url, listen_url(p.options)) << label;
      EXPECT_EQ(c.out, p.out) << label;
    }
    // An empty err demands silence on standard error; otherwise it only has to appear somewhere in
    // it.
    if (*c.err) {
      EXPECT_NE(std::string::npos, p.err.find(c.err)) << label << ": " << p.err;
    } else {
      EXPECT_EQ("", p.err) << label;
    }
  }
}

}  // namespace
}  // namespace gw

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/program.h"

namespace gw {
namespace {

// signals() is shared by all tests, so quit is cleared first and again at the end. SIGUSR1 and
// SIGHUP must leave it false.
TEST(Program, QuitFlagOnlyForInterruptAndTerminate) {
  signals().quit.store(false);
  on_sigint(SIGUSR1);
  on_sigint(SIGHUP);
  EXPECT_FALSE(signals().quit.load());
  on_sigint(SIGINT);
  EXPECT_TRUE(signals().quit.load());
  signals().quit.store(false);
  on_sigint(SIGTERM);
  EXPECT_TRUE(signals().quit.load());
  signals().quit.store(false);
}

// One line of a thread's /proc status or the state letter of its stat.
std::string task_file(pid_t tid, const char* name) {
  // A thread that has gone gives an empty string, so the callers fall back to -1 or '?'.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the times the thread gave up the CPU on its own; 24 is the length of the searched label,
// and stol skips the blanks after it. Gives -1 when the line is not found.
long sleeps_of(pid_t tid) {
  const std::string status = task_file(tid, "status");
  const auto at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 24));
}

// The state letter comes two characters after the last ')', because the command name in
// parentheses may itself hold blanks or ')'. A stat too short to hold it gives '?'.
char state_of(pid_t tid) {
  const std::string stat = task_file(tid, "stat");
  const auto at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// The main thread waits for the stop signal asleep: no wake-up while nothing comes, and
// the signal ends the wait.
TEST(Program, MainSleepsUntilTheStopSignal) {
  using namespace std::chrono_literals;
  signals().quit.store(false);
  // The handlers must be in place before the thread waits, or the SIGTERM below would not end the
  // wait.
  install_signal_handlers();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The kernel thread id is needed for the /proc/self/task path.
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    wait_for_quit();
    done.store(true);
  });
  const auto guard = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s for the thread to exist and reach the sleeping state 'S' before counting its
  // wake-ups.
  while ((tid.load() == 0 || state_of(tid.load()) != 'S') && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(1ms);
  // If the count is the same before and after a second of quiet, the waiting thread was never
  // woken.
  const long before = sleeps_of(tid.load());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sleeps_of(tid.load()), before) << "the waiting thread woke with nothing to do";
  EXPECT_FALSE(done.load());
  // The signal goes to the whole process; the installed handler has to end wait_for_quit on the
  // other thread.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  while (!done.load() && std::chrono::steady_clock::now() < guard + 30s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load()) << "the stop signal did not end the wait";
  if (!done.load()) on_sigint(SIGINT);  // lets the thread go either way
  waiter.join();
  signals().quit.store(false);
}

TEST(Program, DirectoryOfTheRunningProgram) {
  char exe[4096];
  // readlink adds no terminating zero, so one byte is left free and exactly n bytes are used.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string path(exe, static_cast<std::size_t>(n));
  // The expected directory is the path up to its last '/', without the slash itself.
  EXPECT_EQ(path.substr(0, path.rfind('/')), program_dir());
}

}  // namespace
}  // namespace gw
