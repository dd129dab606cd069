#include "settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace dremon {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::string settings_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Dremon.conf";
  const std::string exe(buf, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/Dremon.conf";
}

bool read_verbose() {
  if (const char* v = std::getenv("DREMON_VERBOSE")) return std::string(v) == "1";
  std::ifstream in(settings_path());
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    const std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) == "verbose") return trim(line.substr(eq + 1)) == "1";
  }
  return false;
}

}  // namespace

bool verbose() {
  static const bool on = read_verbose();
  return on;
}

}  // namespace dremon
