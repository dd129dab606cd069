#include "app/settings.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "text/secrets.h"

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
  // The permissions are those of the file read (fstat of the open descriptor), not of
  // whatever the name points to a moment later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  const bool shared = ::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  std::string content;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  explicit_bzero(buf, sizeof buf);

  bool secrets = false;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    secrets = secrets || text::is_secret_name(key);
    out.file_[key] = trim(line.substr(eq + 1));
  }
  explicit_bzero(content.data(), content.size());
  if (secrets && shared) {
    for (auto& [key, value] : out.file_) explicit_bzero(value.data(), value.size());
    out.file_.clear();
    out.refused_ = true;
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
