#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace guard {

std::vector<std::string> split_args(const std::string& arg) {
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false;  // a quote pair alone still makes an (empty) argument
  bool quoted = false;
  for (char c : arg) {
    if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(std::move(cur));
  return out;
}

namespace {

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system calls are
// made directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// posix_spawn's attribute and file-action records, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

int spawn_program(const std::string& path, const std::vector<std::string>& argv, const std::string& dir, bool silence,
                  pid_t& pid) {
  SpawnSetup s;
  // Its own session: the guard's terminal and its signals (Ctrl+C) never reach the program,
  // and the guard ending does not end it.
  int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  if (rc == 0 && silence) {
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle of the guard (its log file, a test harness's pipes) leaks into a program.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return rc;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  rc = posix_spawn(&child, path.c_str(), &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return rc;
  pid = child;
  return 0;
}

bool kill_and_wait(pid_t pid, std::chrono::milliseconds limit, const std::function<bool(pid_t)>& still_meant) {
  if (pid <= 0) return false;
  int fd = open_pidfd(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return errno == ESRCH;  // already gone
    // A kernel without pidfds: check and signal by number.
    if (still_meant && !still_meant(pid)) return false;
    if (::kill(pid, SIGKILL) != 0) return errno == ESRCH;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::usleep(5000);
    }
    return false;
  }
  bool ended = false;
  if (!still_meant || still_meant(pid)) {
    if (pidfd_kill(fd) == 0 || errno == ESRCH) {
      // A pidfd polls readable once its process has ended (zombie or reaped).
      pollfd p{fd, POLLIN, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(limit.count()));
      } while (n < 0 && errno == EINTR);
      ended = n > 0;
    }
  }
  ::close(fd);
  return ended;
}

void Children::reap() {
  pids_.erase(std::remove_if(pids_.begin(), pids_.end(),
                             [](pid_t pid) {
                               int status = 0;
                               pid_t r = ::waitpid(pid, &status, WNOHANG);
                               // ECHILD: someone else reaped it; it is not ours any more.
                               return r == pid || (r < 0 && errno == ECHILD);
                             }),
              pids_.end());
}

bool Children::contains(pid_t pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }

bool Children::kill(pid_t pid, std::chrono::milliseconds limit) {
  if (!contains(pid)) return false;
  bool ended = kill_and_wait(pid, limit);
  reap();
  return ended && !contains(pid);
}

}  // namespace guard
