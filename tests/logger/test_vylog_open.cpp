// Two processes opening their loggers at once: the system-wide lock serialises creation.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "log_mutex.h"
#include "test_util.h"

// Passing environ to posix_spawn lets the probe inherit the XDG_RUNTIME_DIR set in SetUp.
extern char** environ;

namespace {

using vylog_test::count_of;
using vylog_test::read_file;

pid_t start_probe(const std::string& log, int lines) {
  std::string count = std::to_string(lines);
  char* argv[] = {const_cast<char*>(VYLOG_PROBE), const_cast<char*>(log.c_str()), count.data(), nullptr};
  pid_t pid = -1;
  // If spawning fails, pid keeps -1, and each caller rejects that with ASSERT_GT.
  EXPECT_EQ(posix_spawn(&pid, VYLOG_PROBE, nullptr, nullptr, argv, environ), 0);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Returns the exit code, 128 plus the signal number when a signal ended the probe (SIGKILL, 9,
  // gives 137), or -1 when waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class VylogTwoProcesses : public ::testing::Test {
 protected:
  // Named lock files go in the private directory, as the lock_path check below expects.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1); }
  vylog_test::TempDir tmp;
};

TEST_F(VylogTwoProcesses, OpenWaitsForTheNamedLock) {
  vylog::Log_Win32_Process_Mutex held;
  ASSERT_EQ(held.open("VY_Log_Singleton_Mutex"), 0);
  ASSERT_EQ(held.lock(-1), 0);
  EXPECT_EQ(vylog::Log_Win32_Process_Mutex::lock_path("VY_Log_Singleton_Mutex"), tmp / "VY_Log_Singleton_Mutex.lock");

  const std::string log = tmp / "VY.log";
  pid_t pid = start_probe(log, 3);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // After 300 ms the probe is still running and has made no file, so it is blocked on the lock
  // before creating the log.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the probe did not wait for the lock";
  EXPECT_FALSE(vylog_test::exists(log));

  held.unlock();
  EXPECT_EQ(wait_exit(pid), 0);
  std::string text = read_file(log);
  // Once the lock is released, the probe writes one banner and its three error lines.
  EXPECT_EQ(count_of(text, "\tCreated-Time :"), 1u);
  EXPECT_EQ(count_of(text, "[ERR]"), 3u);
}

TEST_F(VylogTwoProcesses, BothBannersStayWhole) {
  const std::string log = tmp / "VY.log";
  pid_t a = start_probe(log, 50);
  pid_t b = start_probe(log, 50);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  std::string text = read_file(log);
  const std::string rule(61, '=');
  const vylog_test::Re banner(rule +
                              "\n\tMerovel log file\n\tSubject :    Running Information\n"
                              "\tCreated-Time :    [^\n]+\n\tApplication: [^\n]+\n"
                              "\tModule:        \n\tPID: \\d+ \\(0x[0-9a-f]+\\) Version: 1\\.0\\.0\n" +
                              rule + "\n");
  // Each banner is written whole under the named lock: its eight lines stay together.
  std::vector<std::string> lines = vylog_test::split_lines(text);
  int banners = 0;
  // The window of eight lines is one banner, from rule to rule. It is found by its product line,
  // which is its second line.
  for (std::size_t i = 0; i + 8 <= lines.size(); ++i) {
    if (lines[i + 1] != "\tMerovel log file") continue;
    std::string block;
    for (std::size_t k = i; k < i + 8; ++k) block += lines[k] + "\n";
    EXPECT_TRUE(banner.match(block)) << block;
    ++banners;
  }
  EXPECT_EQ(banners, 2);
  EXPECT_EQ(count_of(text, "[ERR]"), 100u);
  // Neither program closes its logger, so no file ends with an "End" footer.
  EXPECT_EQ(count_of(text, "End-Time"), 0u);
  // Every error line must still be one whole line, even while both processes write to the file
  // together.
  const vylog_test::Re line_re(R"(\[[^]]+\]\[ERR\]\[Tx[0-9a-f]+\] probe \d+ line \d+)");
  for (const std::string& line : lines) {
    if (line.find("[ERR]") == std::string::npos) continue;
    EXPECT_TRUE(line_re.match(line)) << line;
  }
}

}  // namespace
