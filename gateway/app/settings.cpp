#include "app/settings.h"

#include <cstdlib>
#include <fstream>

namespace gw {

namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const std::size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

}  // namespace

Settings Settings::load(const std::string& path) {
  Settings out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (!key.empty()) out.file_[key] = trim(line.substr(eq + 1));
  }
  return out;
}

std::string Settings::env_name(const std::string& key) {
  std::string name = "TARNWAY_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::string Settings::get(const std::string& key, const std::string& def) const {
  if (const char* v = std::getenv(env_name(key).c_str()); v && *v) return v;
  auto it = file_.find(key);
  if (it != file_.end() && !it->second.empty()) return it->second;
  return def;
}

const char* Settings::source(const std::string& key) const {
  if (const char* v = std::getenv(env_name(key).c_str()); v && *v) return "environment";
  auto it = file_.find(key);
  return it != file_.end() && !it->second.empty() ? "file" : "default";
}

}  // namespace gw
