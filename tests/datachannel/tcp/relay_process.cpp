/*
 * Starts a Python relay script as a child process, learns the port it bound from the first line it
 * prints on stdout, and later stops it with SIGTERM, falling back to SIGKILL. The relay appends
 * events to events.jsonl inside a fresh temp directory. events, count and wait_for re-read that
 * file on every call, so they see whatever the relay has written so far. The destructor stops the
 * child before it removes the directory.
 */
#include "relay_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wbttest {

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/wbt-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so on success templ holds the path of the directory it
  // created.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

RelayProcess::RelayProcess(const std::vector<std::string>& extra) {
  dir_ = make_temp_dir();
  // The source folder from the test environment, else the one this test was built from.
  const char* src = std::getenv("TW_SOURCE_DIR");
  if (!src || !*src) src = WBT_TEST_SOURCE_DIR;
  const char* py = std::getenv("PYTHON");
  const std::string script = std::string(src) + "/tests/peers/media_relay.py";
  // "--port 0" lets the relay choose its own port, which comes back on stdout. The interpreter is
  // taken from PYTHON, else /usr/bin/python3.
  std::vector<std::string> args = {py ? py : "/usr/bin/python3", script, "--port", "0", "--events",
                                   dir_ + "/events.jsonl"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so that the read loop below sees end of file if the child
  // exits without printing a line.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the relay");
  }
  // First line: "PORT <n>".
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // rfind at position 0 is a prefix test. stop() reaps the child before throwing, because a
  // constructor that throws never runs the destructor.
  if (line.rfind("PORT ", 0) != 0) {
    stop();
    throw std::runtime_error("relay printed '" + line + "'");
  }
  // "PORT 40123" yields 40123: atoi starts just past the five-byte prefix.
  port_ = std::atoi(line.c_str() + 5);
}

RelayProcess::~RelayProcess() {
  stop();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

int RelayProcess::stop() {
  // A pid of 0 or less means the child was never started or is already reaped, so a second call
  // returns 0.
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  // Polls up to 500 times at 10 ms, about 5 s. The result is the exit code, or 128 plus the
  // signal, so a death by SIGTERM (15) gives 143.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::vector<std::string> RelayProcess::events() const {
  std::vector<std::string> out;
  std::ifstream f(dir_ + "/events.jsonl");
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

int RelayProcess::count(const std::string& needle) const {
  int n = 0;
  for (const auto& e : events())
    if (e.find(needle) != std::string::npos) ++n;
  return n;
}

bool RelayProcess::wait_for(const std::string& needle, int ms) const {
  // Checks every 20 ms, re-reading the whole file each time. With ms = 100 it checks at 0, 20, …,
  // 100, six times in all.
  for (int waited = 0; waited <= ms; waited += 20) {
    if (count(needle) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace wbttest
