/*
 * Path helpers: turning separators into single '/', finding a module's file through the dynamic
 * linker, joining under a length limit, telling relative paths from others, reading mtimes and
 * creating directories. module_dir and join_path both run normalize_path, so what they return uses
 * only '/'.
 */
#include "log_path.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "files/program_dir.h"

namespace vylog {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Any function of this library locates "the module holding the logger".
void logger_anchor() {}

// dladdr1 with RTLD_DL_LINKMAP gives the link map of the loaded object that contains addr, and the
// result is empty when no loaded object contains it. realpath turns the name into an absolute one
// with symlinks resolved; when it fails, the linker's name comes back unchanged.
std::string path_of_address(const void* addr) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(addr, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return {};
  }
  // The main program's link map has no name (dladdr would answer argv[0], which may be
  // relative or a lie), so the program is looked up through /proc.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return files::program_path();
  char real[PATH_MAX];
  if (realpath(map->l_name, real) != nullptr) return real;
  return map->l_name;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Example: "a\b//c" becomes "a/b/c". Only a leading pair of backslashes is copied verbatim, so
// "\\srv\x" becomes "\\srv/x".
std::size_t normalize_path(std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    out = "\\\\";
    i = 2;
  }
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (is_sep(c)) {
      if (!out.empty() && out.back() == '/') continue;
      out.push_back('/');
    } else {
      out.push_back(c);
    }
  }
  path.swap(out);
  return path.size();
}

// -1 takes the address of a function in this library; any other nonzero value is used directly as
// an address.
std::string module_path(Log_Module module) {
  if (module == 0) return files::program_path();
  const void* addr =
      module == -1 ? reinterpret_cast<const void*>(&logger_anchor) : reinterpret_cast<const void*>(module);
  return path_of_address(addr);
}

// Example: "/opt/app/bin/prog" gives "/opt/app/bin/". An empty module path also gives an empty
// result.
std::string module_dir(Log_Module module) {
  std::string path = module_path(module);
  normalize_path(path);
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash + 1);
  return path;
}

// The limit is tested on the normalised lengths. Example: "/var/log" and "/app.log" give
// "/var/log/app.log", because the name's leading '/' is dropped and one '/' is inserted. An empty
// dir yields the normalised name.
bool join_path(std::string& dir, const std::string& name) {
  std::string d = dir;
  std::string n = name;
  normalize_path(d);
  normalize_path(n);
  if (d.size() + n.size() > kMaxJoinedPath) return false;
  if (d.empty()) {
    dir = n;
    return true;
  }
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  if (d.back() != '/' && !n.empty()) d.push_back('/');
  dir = d + n;
  return true;
}

// A ':' anywhere makes a path non-relative, so "C:/x" counts, and so does "a:b.log".
bool is_relative_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return false;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return false;
  return path.find(':') == std::string::npos;
}

// An empty path and a failed stat both give 0, the same value as a file dated at the epoch.
std::int64_t file_mtime(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

// An existing directory returns 0 before the length test. A dir of 260 characters passes and one
// of 261 is refused. A path that names an existing file fails inside create_directories, and its
// error code is returned.
int make_log_dirs(const std::string& dir) {
  if (is_dir(dir)) return 0;
  // Prefixes are limited to 259 characters; a cut prefix would name the wrong directory.
  if (dir.size() > kMaxPrefix + 1) return ENAMETOOLONG;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

}  // namespace vylog
