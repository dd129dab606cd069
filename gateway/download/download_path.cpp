#include "download/download_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "api/codes.h"
#include "core/paths.h"

namespace gw {

namespace {

constexpr std::size_t kMaxName = 255;
// What the files of a target may add to its name: the temporary file's dot, random part
// and ".part" with the extension again, or a split file's number.
constexpr std::size_t kFileNameRoom = 64;

// A directory handle that closes itself.
class Dir {
 public:
  explicit Dir(int fd = -1) : fd_(fd) {}
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// realpath(3) of an existing path; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The components of a checked path, without empty ones and ".".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string c = path.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    at = slash + 1;
  }
  return out;
}

// The text of the page alone: what no file name of ours may hold.
bool acceptable_text(const std::string& path) {
  if (path.empty() || path.back() == '/' || path.size() > kMaxLocalPath) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  const std::vector<std::string> parts = components(path);
  if (parts.empty() || parts.size() > kMaxLocalDepth) return false;
  for (const std::string& c : parts) {
    if (c == ".." || c.size() > kMaxName) return false;
  }
  // "dir/." names a directory, not a file.
  const std::size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last == parts.back();
}

// A final name that may be written: absent, or a regular file (never a link).
bool acceptable_final(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// XDG_DOWNLOAD_DIR="$HOME/..." of the user-dirs file: the path, or empty.
std::string user_dirs_download(const std::string& home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') {
    config = c;
  } else {
    config = home + "/.config";
  }
  std::ifstream in(config + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    std::string value = line.substr(at + key.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string();
    value = value.substr(1, value.size() - 2);
    // The file's own rule: an absolute path, or one relative to $HOME written "$HOME/...".
    if (value.compare(0, 5, "$HOME") == 0) return home + value.substr(5);
    return value.size() > 0 && value[0] == '/' ? value : std::string();
  }
  return std::string();
}

}  // namespace

std::string default_download_root() {
  if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d == '/') return d;
  const char* h = std::getenv("HOME");
  if (!h || *h != '/') return std::string();
  const std::string home = h;
  const std::string named = user_dirs_download(home);
  return named.empty() ? home + "/Downloads" : named;
}

int resolve_download_target(const std::string& root, const std::string& local_path, DownloadTarget& out) {
  if (!acceptable_text(local_path)) return kErrParam;
  if (root.empty() || !make_dirs(root)) return -1;
  const std::string real_root = resolved(root);
  if (real_root.empty()) return -1;

  const bool absolute = local_path[0] == '/';
  std::vector<std::string> parts = components(absolute ? local_path : real_root + "/" + local_path);
  DownloadTarget t;
  t.root = real_root;
  t.name = parts.back();
  parts.pop_back();

  // The existing directories of the path, then those still to be made.
  std::string existing = "/";
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    const std::string probe = (existing == "/" ? "" : existing) + "/" + parts[i];
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return kErrParam;
      existing = probe;
      continue;
    }
    // A link whose target is missing counts as there (and is refused below as outside).
    struct stat lst {};
    if (errno != ENOENT || ::lstat(probe.c_str(), &lst) == 0) return kErrParam;
    break;
  }
  t.dir = resolved(existing);
  if (t.dir.empty() || !inside(t.dir, real_root)) return kErrParam;
  t.missing.assign(parts.begin() + static_cast<long>(i), parts.end());
  std::size_t length = t.dir.size() + 1 + t.name.size() + kFileNameRoom;
  for (const std::string& m : t.missing) length += m.size() + 1;
  if (length >= PATH_MAX) return kErrParam;
  if (t.missing.empty() && !acceptable_final(t.path())) return kErrParam;
  out = std::move(t);
  return 0;
}

namespace {

// A directory made on the way, with the handle of the one it was made in.
struct Made {
  Dir parent;
  std::string name;
  std::string path;  // from the root
};

// Enters `names` one level at a time from `at`, making each that is missing, never
// following a link: 0 with `at` the last one entered and what was made appended to `made`
// (`from` is the path of `at` from the root); kErrParam for a name that is a link or no
// directory, -1 for one that cannot be made or entered. What was made stays in `made`.
int enter_or_make(Dir& at, const std::vector<std::string>& names, std::string from, std::vector<Made>& made) {
  for (const std::string& name : names) {
    bool created = false;
    Dir next;
    // A directory that another download removes again (it left nothing in it) between the
    // making and the entering is made once more.
    for (int attempt = 0; attempt < 2 && next.fd() < 0; ++attempt) {
      created = ::mkdirat(at.fd(), name.c_str(), 0777) == 0;
      if (!created && errno != EEXIST) return -1;
      next = Dir(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd() < 0 && (created || errno != ENOENT)) break;
    }
    if (next.fd() < 0) {
      const int rc = errno == ELOOP || errno == ENOTDIR ? kErrParam : -1;
      if (created) ::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR);
      return rc;
    }
    from += (from.empty() ? "" : "/") + name;
    if (created) made.push_back(Made{std::move(at), name, from});
    at = std::move(next);
  }
  return 0;
}

// Opens the root and enters `names` below it without making anything or following a link.
Dir enter(const std::string& root, const std::vector<std::string>& names, int& err) {
  Dir at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  err = errno;
  for (const std::string& name : names) {
    if (at.fd() < 0) break;
    Dir next(::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    err = errno;
    at = std::move(next);
  }
  return at;
}

}  // namespace

int make_target_dirs(DownloadTarget& target) {
  if (!inside(target.dir, target.root)) return kErrParam;
  // The existing directories are entered from the root one name at a time as well: any of
  // them may have become a link since they were resolved, and opening the whole path would
  // follow it out of the root.
  Dir at(::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.fd() < 0) return errno == ELOOP || errno == ENOTDIR ? kErrParam : -1;
  // Each level is made and entered from the handle of the one above: a name swapped for a
  // link meanwhile is never followed, so nothing outside the root can be reached. One that
  // was there and has gone since (another download's, removed as it left nothing) is made
  // again, as this one's.
  std::vector<std::string> names = components(target.dir.substr(target.root.size()));
  names.insert(names.end(), target.missing.begin(), target.missing.end());
  std::vector<Made> made;
  int rc = enter_or_make(at, names, std::string(), made);
  if (rc == 0) {
    struct stat st {};
    if (::fstatat(at.fd(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) rc = kErrParam;
    } else if (errno != ENOENT) {
      rc = kErrParam;
    }
  }
  if (rc != 0) {
    // What this call made goes again, deepest first (each is empty: nothing was put in it).
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->parent.fd(), it->name.c_str(), AT_REMOVEDIR);
    return rc;
  }
  for (const std::string& name : target.missing) target.dir += (target.dir == "/" ? "" : "/") + name;
  target.missing.clear();
  target.made.clear();
  for (const Made& m : made) target.made.push_back(m.path);
  return 0;
}

std::vector<std::string> path_components(const std::string& path) { return components(path); }

bool remove_empty_dir(const std::string& root, const std::string& path) {
  std::vector<std::string> names = components(path);
  if (names.empty()) return false;
  const std::string last = names.back();
  names.pop_back();
  int err = 0;
  const Dir parent = enter(root, names, err);
  // Anything in it, or a link in its place (no directory to unlinkat), keeps it.
  return parent.fd() >= 0 && ::unlinkat(parent.fd(), last.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace gw
