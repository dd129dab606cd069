/*
 * Names, finds and prunes the dated copies of a log file. dated_name picks a free
 * "<stem>_<time>.log" name beside the file. dated_files walks the file's directory for names
 * starting with "<stem>_" and ending in ".log", and returns them sorted. prune_dated_files deletes
 * at most one entry of that sorted list per call.
 */
#include "log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "log_path.h"

namespace vylog {

namespace {

// collect starts at depth 0 and recurses only while depth is below 4, so at most five directory
// levels are read. After 99999 counters dated_name returns its last candidate even if that name is
// taken.
constexpr int kMaxDepth = 4;
constexpr unsigned kMaxCounter = 100000;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The name must be long enough to hold both ends. With prefix "app_", "app_x.log" matches, while
// "app.log" does not.
bool matches(const std::string& name, const std::string& prefix, const std::string& suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A directory is entered only when its own name matches the pattern. A symlink is never followed,
// because DT_LNK is not DT_DIR and lstat does not follow it, so a symlink is listed as a file.
void collect(const std::string& dir, const std::string& prefix, int depth, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !matches(name, prefix, ".log")) continue;
    std::string path = dir + "/" + name;
    normalize_path(path);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (depth < kMaxDepth) collect(path, prefix, depth + 1, out);
    } else {
      out.push_back(std::move(path));
    }
  }
  closedir(d);
}

// Directory part with its '/', and the base name without its extension.
void split_file(const std::string& file, std::string& dir, std::string& stem) {
  // Example: "/var/log/app.tar.log" gives dir "/var/log/" and stem "app.tar". Only the base name
  // is searched for the dot.
  std::string norm = file;
  normalize_path(norm);
  std::size_t slash = norm.rfind('/');
  dir = slash == std::string::npos ? std::string() : norm.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? norm : norm.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  stem = dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace

// Example: file "logs/app.log" and time "T" give "logs/app_T.log", or "logs/app_T_001.log" when
// that name is taken. exists uses lstat, so a dangling symlink also counts as taken. A dot inside
// a directory name is not taken as the extension.
std::string dated_name(const std::string& file, const char* time_text) {
  std::size_t slash = file.find_last_of("/\\");
  std::size_t dot = file.rfind('.');
  std::string stem =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? file.substr(0, dot) : file;
  std::string name = stem + "_" + time_text + ".log";
  for (unsigned k = 1; exists(name) && k < kMaxCounter; ++k) {
    char counter[16];
    std::snprintf(counter, sizeof counter, "_%03u", k);
    name = stem + "_" + time_text + counter + ".log";
  }
  return name;
}

std::vector<std::string> dated_files(const std::string& file) {
  std::string dir;
  std::string stem;
  split_file(file, dir, stem);
  // A bare file name searches "./", so the returned paths begin with "./" after normalisation.
  if (dir.empty()) dir = "./";
  std::vector<std::string> out;
  collect(dir, stem + "_", 0, out);
  // Byte order equals age order only when the time texts sort that way.
  std::sort(out.begin(), out.end());
  return out;
}

void prune_dated_files(const std::string& file, std::int32_t maxcount) {
  if (maxcount <= 0) return;
  std::vector<std::string> files = dated_files(file);
  // A maxcount of 0 or less turns pruning off. Example: with maxcount 3, three copies lead to
  // deleting files[1], while two copies delete nothing. Each call deletes one file at most, so a
  // directory far over the limit shrinks by one per rotation.
  if (files.size() < static_cast<std::size_t>(maxcount)) return;
  // The oldest copy (usually the first of the day's runs) stays.
  std::size_t victim = files.size() > 1 ? 1 : 0;
  ::unlink(files[victim].c_str());
}

}  // namespace vylog
