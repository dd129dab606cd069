#include "proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace guard {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in the stat flags
constexpr std::size_t kCommMax = 15;
constexpr char kDeleted[] = " (deleted)";

// Reads at most `cap` - 1 bytes of a small /proc file relative to `dirfd`; -1 on failure.
ssize_t read_small(int dirfd, const char* rel, char* buf, std::size_t cap) {
  int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, cap - 1);
  ::close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

bool read_proc_at(int procfd, pid_t pid, ProcInfo& out) {
  char rel[32];
  char buf[512];
  std::snprintf(rel, sizeof rel, "%d/stat", static_cast<int>(pid));
  ssize_t n = read_small(procfd, rel, buf, sizeof buf);
  if (n <= 0) return false;
  // "pid (comm) S ppid pgrp session tty tpgid flags ...": comm may hold blanks and ')',
  // so the fields after it start at the last ')'.
  char* open = std::strchr(buf, '(');
  char* close = std::strrchr(buf, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  const char* p = close + 1;
  char state = '?';
  unsigned long flags = 0;
  for (int field = 3; field <= 9 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    if (field == 3) state = *p;
    if (field == 9) flags = std::strtoul(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') ++p;
  }
  if (flags & kKernelThreadFlag) return false;
  out.pid = pid;
  out.state = state;
  out.comm.assign(open + 1, static_cast<std::size_t>(close - open - 1));

  std::snprintf(rel, sizeof rel, "%d/exe", static_cast<int>(pid));
  char link[4096];
  ssize_t len = ::readlinkat(procfd, rel, link, sizeof link - 1);
  out.exe.clear();
  if (len > 0) {
    out.exe.assign(link, static_cast<std::size_t>(len));
    const std::size_t tail = sizeof kDeleted - 1;
    if (out.exe.size() > tail && out.exe.compare(out.exe.size() - tail, tail, kDeleted) == 0)
      out.exe.resize(out.exe.size() - tail);
  }
  return true;
}

int open_proc() { return ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool base_is(const std::string& path, const std::string& name) {
  return !path.empty() && Utils::getFileName(path) == name;
}

}  // namespace

bool read_proc(pid_t pid, ProcInfo& out) {
  int procfd = open_proc();
  if (procfd < 0) return false;
  bool ok = read_proc_at(procfd, pid, out);
  ::close(procfd);
  return ok;
}

ProcTable ProcTable::snapshot() {
  ProcTable table;
  int procfd = open_proc();
  if (procfd < 0) return table;
  DIR* dir = ::fdopendir(::dup(procfd));
  if (dir == nullptr) {
    ::close(procfd);
    return table;
  }
  while (dirent* ent = ::readdir(dir)) {
    const char* s = ent->d_name;
    if (*s < '1' || *s > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(s, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcInfo info;
    // A process may end between the listing and the read; it is then simply not there.
    if (read_proc_at(procfd, static_cast<pid_t>(pid), info)) table.procs_.push_back(std::move(info));
  }
  ::closedir(dir);
  ::close(procfd);
  table.ok_ = true;
  return table;
}

ProcTable ProcTable::of(std::vector<ProcInfo> procs) {
  ProcTable table;
  table.procs_ = std::move(procs);
  table.ok_ = true;
  return table;
}

pid_t ProcTable::find(const std::string& name) const {
  if (name.empty()) return 0;
  const std::string short_name = name.substr(0, kCommMax);
  for (const ProcInfo& p : procs_) {
    if (p.state == 'Z' || p.state == 'X') continue;
    if (!p.exe.empty() && base_is(p.exe, name)) return p.pid;
    if (p.comm == short_name) {
      // comm holds the whole name: a script run by its interpreter, a program whose exe
      // link cannot be read, or one started through a link of that name.
      if (name.size() <= kCommMax) return p.pid;
      // comm is cut: the full name must show in the arguments.
      std::vector<std::string> args = proc_first_args(p.pid);
      if ((!args.empty() && base_is(args[0], name)) || (args.size() > 1 && base_is(args[1], name))) return p.pid;
      continue;
    }
    if (p.exe.empty()) {
      std::vector<std::string> args = proc_first_args(p.pid);
      if (!args.empty() && base_is(args[0], name)) return p.pid;
    }
  }
  return 0;
}

void ProcTable::add(pid_t pid, const std::string& path) {
  ProcInfo info;
  info.pid = pid;
  info.state = 'R';
  info.exe = path;
  info.comm = Utils::getFileName(path).substr(0, kCommMax);
  procs_.push_back(std::move(info));
}

bool proc_uids(pid_t pid, uid_t& real, uid_t& effective) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long r = 0;
    unsigned long e = 0;
    if (std::sscanf(line, "Uid: %lu %lu", &r, &e) == 2) {
      real = static_cast<uid_t>(r);
      effective = static_cast<uid_t>(e);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::vector<std::string> proc_first_args(pid_t pid) {
  std::vector<std::string> args;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  // Only the first two arguments are ever looked at.
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return args;
  std::size_t pos = 0;
  const std::size_t len = static_cast<std::size_t>(n);
  while (pos < len && args.size() < 2) {
    const char* start = buf + pos;
    const void* nul = std::memchr(start, '\0', len - pos);
    std::size_t arg_len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : len - pos;
    args.emplace_back(start, arg_len);
    pos += arg_len + 1;
  }
  return args;
}

}  // namespace guard
