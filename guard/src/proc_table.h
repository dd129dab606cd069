// One look at the process list, read from /proc: what the watch loop and the stop step
// know of the processes running on the machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace guard {

struct ProcInfo {
  pid_t pid = 0;
  char state = '?';  // as /proc/PID/stat shows it: 'Z' zombie, 'X' dead, ...
  std::string exe;   // target of the exe link without " (deleted)"; empty when unreadable
  std::string comm;  // the kernel's name of the process, at most 15 characters
};

class ProcTable {
 public:
  // Reads /proc now; kernel threads are left out. ok() is false when /proc cannot be read.
  static ProcTable snapshot();
  // A table of the given entries (what a snapshot would have read).
  static ProcTable of(std::vector<ProcInfo> procs);

  bool ok() const { return ok_; }
  const std::vector<ProcInfo>& processes() const { return procs_; }

  // The first running process of the executable file named `name` (exact, letter case
  // counts), 0 when there is none. A process counts by the base name of its exe link;
  // when the link cannot be read (another user's process), by its comm or argv[0]; a
  // script run through its interpreter by its comm, or its argv[1] when the name is
  // longer than comm holds.
  pid_t find(const std::string& name) const;

  // Records a process just started from `path`, so that a second entry naming the same
  // program in the same pass sees it running.
  void add(pid_t pid, const std::string& path);

 private:
  std::vector<ProcInfo> procs_;
  bool ok_ = false;
};

// Reads one process's entry; false when it has gone or is a kernel thread.
bool read_proc(pid_t pid, ProcInfo& out);

// Real and effective user of a process, from /proc/PID/status; false when unreadable.
bool proc_uids(pid_t pid, uid_t& real, uid_t& effective);

// The first two arguments of a process (fewer when it has fewer or they are unreadable).
std::vector<std::string> proc_first_args(pid_t pid);

}  // namespace guard
