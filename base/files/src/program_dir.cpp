/*
 * Reads the /proc/self/exe link for the program's path and cuts it at the last '/' for its
 * directory.
 */
#include "files/program_dir.h"

#include <unistd.h>

#include <climits>

namespace files {

std::string program_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string program_dir() {
  const std::string path = program_path();
  const std::size_t sep = path.find_last_of('/');
  if (sep == std::string::npos) return std::string();
  // "/usr/bin/app" gives sep 8 and "/usr/bin"; "/app" gives sep 0 and "/" rather than an empty
  // string.
  return sep == 0 ? std::string("/") : path.substr(0, sep);
}

}  // namespace files
