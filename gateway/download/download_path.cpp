#include "download/download_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "api/codes.h"
#include "core/paths.h"

namespace gw {

namespace {

constexpr std::size_t kMaxName = 255;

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
  if (path.empty() || path.back() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  const std::vector<std::string> parts = components(path);
  if (parts.empty()) return false;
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
  if (t.missing.empty() && !acceptable_final(t.path())) return kErrParam;
  out = std::move(t);
  return 0;
}

int make_target_dirs(DownloadTarget& target) {
  while (!target.missing.empty()) {
    const std::string next = (target.dir == "/" ? "" : target.dir) + "/" + target.missing.front();
    if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    // Made by us or meanwhile by someone else: it must still be a directory inside the root.
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrParam;
    const std::string real = resolved(next);
    if (real.empty() || !inside(real, target.root)) return kErrParam;
    target.dir = real;
    target.missing.erase(target.missing.begin());
  }
  return acceptable_final(target.path()) ? 0 : kErrParam;
}

}  // namespace gw
