/*
 * Implements the walk as a queue of path parts, each opened with openat relative to the descriptor
 * of the last checked directory and never following a link, so nothing is looked up again by name
 * from '/'. A stack of directory descriptors, with their names beside them, tracks where the walk
 * stands; ".." pops it, and a link's target is split back onto the front of the queue. Owner and
 * write checks run on fstat of the descriptor just opened, and the final regular file's descriptor
 * moves into the TrustedFile. Fd and TrustedFile each close what they hold once, and a move leaves
 * -1 behind.
 */
#include "trust/file_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace filetrust {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit for one path

// Owns one descriptor of the walk.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Move-assignment swaps, so the old descriptor goes to the moved-from object and is closed when
  // that object is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Splits on '/', dropping empty parts, so "//a/" yields only "a". With front set, the parts go
// ahead of the queue in order: after link x is popped, a queue [y] with target "p/q" becomes [p,
// q, y].
void split_into(const std::string& path, std::deque<std::string>& parts, bool front) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) found.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (front)
    parts.insert(parts.begin(), found.begin(), found.end());
  else
    parts.insert(parts.end(), found.begin(), found.end());
}

// Trusted means owned by root or by the effective user id.
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string joined(const std::vector<std::string>& names) {
  std::string p;
  for (const std::string& n : names) p += "/" + n;
  return p.empty() ? "/" : p;
}

int fail(std::string& why, int err, const std::string& where, const char* what) {
  why = where + ": " + what;
  return err;
}

}  // namespace

TrustedFile::~TrustedFile() {
  if (fd_ >= 0) ::close(fd_);
}

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), st_(other.st_) {}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(st_, other.st_);
  return *this;
}

int open_trusted(const std::string& path, Links links, TrustedFile& out, std::string& why) {
  // Resets out first, so a failed walk leaves it holding no descriptor.
  out = TrustedFile();
  if (path.empty() || path[0] != '/') return fail(why, EINVAL, path, "not an absolute path");

  // The directories walked so far, '/' first; ".." steps back to the one below, as the
  // kernel does once links are resolved.
  std::vector<Fd> dirs;
  std::vector<std::string> names;
  auto check_dir = [&](const struct stat& st, const std::string& where) {
    if (!trusted_owner(st)) return fail(why, EPERM, where, "directory owned by another user");
    if (writable_by_others(st) && (st.st_mode & S_ISVTX) == 0)
      return fail(why, EPERM, where, "directory writable by group or others");
    return 0;
  };
  {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (root.get() < 0 || ::fstat(root.get(), &st) != 0) return fail(why, errno, "/", std::strerror(errno));
    if (const int rc = check_dir(st, "/")) return rc;
    dirs.push_back(std::move(root));
  }

  std::deque<std::string> todo;
  split_into(path, todo, false);
  int hops = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." at '/' stays at '/'.
      if (dirs.size() > 1) {
        dirs.pop_back();
        names.pop_back();
      }
      continue;
    }
    std::string where = joined(names);
    where += (where == "/" ? "" : "/") + name;
    Fd fd(::openat(dirs.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      return fail(why, err, where, std::strerror(err));
    }
    if (!trusted_owner(st)) return fail(why, EPERM, where, "owned by another user");

    if (S_ISLNK(st.st_mode)) {
      if (links == Links::Refuse) return fail(why, EPERM, where, "a symbolic link");
      if (++hops > kMaxLinks) return fail(why, ELOOP, where, "too many symbolic links");
      char target[PATH_MAX];
      // An empty name makes readlinkat read the link that the O_PATH descriptor itself refers to.
      const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target - 1);
      if (n <= 0) return fail(why, errno ? errno : EINVAL, where, "unreadable symbolic link");
      const std::string text(target, static_cast<std::size_t>(n));
      // An absolute target restarts from the root descriptor checked at the start; a relative
      // target resolves in the link's own directory.
      if (text[0] == '/') {
        dirs.resize(1);
        names.clear();
      }
      split_into(text, todo, true);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (const int rc = check_dir(st, where)) return rc;
      dirs.push_back(std::move(fd));
      names.push_back(name);
      continue;
    }
    // A non-directory with parts still to walk, such as "/etc/passwd/x", fails with ENOTDIR.
    if (!todo.empty()) return fail(why, ENOTDIR, where, "not a directory");
    if (!S_ISREG(st.st_mode)) return fail(why, EPERM, where, "not a regular file");
    if (writable_by_others(st)) return fail(why, EPERM, where, "writable by group or others");
    out.fd_ = fd.release();
    out.path_ = std::move(where);
    out.st_ = st;
    return 0;
  }
  // The queue ran out at a directory, as with "/usr/" or "/a/..", so the result is EISDIR naming
  // that directory.
  return fail(why, EISDIR, joined(names), "not a regular file");
}

}  // namespace filetrust
