// Starting and ending the watched programs: the argument splitter, posix_spawn with a
// clean start for the child, the set of children this guard has not reaped yet, and
// SIGKILL with a bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace guard {

// Splits a settings `arg` into arguments: blanks (space, tab) separate, double quotes
// group and are dropped ("" is an empty argument). Nothing else is special: there is no
// shell, so '$', ';', '\'' and '\\' arrive as written.
std::vector<std::string> split_args(const std::string& arg);

// Starts `path` with `argv` (argv[0] included) and the guard's environment: in a session
// of its own, with an empty signal mask and every signal at its default, working
// directory `dir` (the guard's own never moves), descriptors from 3 on closed, and the
// standard streams on /dev/null when `silence` is set. 0 with `pid` set, else an errno.
int spawn_program(const std::string& path, const std::vector<std::string>& argv, const std::string& dir, bool silence,
                  pid_t& pid);

// Sends SIGKILL to `pid` and waits at most `limit` for it to end. `still_meant` is asked
// once the process is pinned (a pidfd), so a pid that was reused since it was chosen is
// never hit; a null check means the pid cannot have been reused (an unreaped child).
// True when the process has ended.
bool kill_and_wait(pid_t pid, std::chrono::milliseconds limit, const std::function<bool(pid_t)>& still_meant = nullptr);

// The programs this guard started and has not reaped yet. An unreaped child keeps its
// pid, so a pid in this set always names the process the guard started.
class Children {
 public:
  void add(pid_t pid) { pids_.push_back(pid); }
  // Collects every child that has ended.
  void reap();
  bool contains(pid_t pid) const;
  // SIGKILL to a child, a wait of at most `limit`, then reaping. True when it ended.
  bool kill(pid_t pid, std::chrono::milliseconds limit);
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace guard
