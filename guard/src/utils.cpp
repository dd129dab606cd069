/*
 * Path helpers and the two process calls of the watch loop. Names and directories are cut at the
 * last '/', settings paths are normalised and joined to a base directory, a running process is
 * looked up by its executable's file name in a fresh process-table snapshot, and a program is
 * spawned with its own path as argv[0].
 */
#include "utils.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "launch.h"
#include "proc_table.h"
#include "vylog/vylog.h"

namespace Utils {

std::string getFileName(const std::string& path) {
  const std::string p = toSlash(path);
  const std::size_t sep = p.find_last_of('/');
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

std::string getDirName(const std::string& path) {
  const std::size_t sep = path.find_last_of('/');
  if (sep == std::string::npos) return path;
  if (sep == 0) return "/";
  return path.substr(0, sep);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moving past the inserted text keeps it from being searched again: "a" to "aa" in "aa" gives
    // "aaaa", not an endless loop.
    pos += to.size();
  }
  return text;
}

std::string toSlash(const std::string& path) { return replaceAll(path, "\\", "/"); }

std::string resolvePath(const std::string& path, const std::string& program_dir) {
  std::string p = toSlash(path);
  if (p.empty() || p[0] == '/') return p;
  std::string dir = program_dir;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + p;
}

pid_t findProcessId(const std::string& path) {
  guard::ProcTable table = guard::ProcTable::snapshot();
  return table.ok() ? table.find(getFileName(path)) : 0;
}

bool startProgram(const std::string& path, const std::string& arg, bool silence, pid_t& pid) {
  std::vector<std::string> argv = guard::split_args(arg);
  argv.insert(argv.begin(), path);
  pid_t child = 0;
  // The child starts in the directory of `path`; `pid` is written only when spawn_program returns
  // 0.
  const int rc = guard::spawn_program(path, argv, getDirName(path), silence, child);
  if (rc != 0) {
    VYLOG_ERROR(vylog_logger(), "Utils::startProgram failed. exeName=%s, error=%s", path.c_str(), std::strerror(rc));
    return false;
  }
  VYLOG_DEBUG(vylog_logger(), "Utils::startProgram ok. exeName=%s, pid=%u", path.c_str(), static_cast<unsigned>(child));
  pid = child;
  return true;
}

}  // namespace Utils
