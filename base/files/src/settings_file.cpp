#include "files/settings_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/secrets.h"

namespace files {

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) return std::string();
  return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

SettingsFile SettingsFile::read(const std::string& path) {
  SettingsFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.found_ = true;
  struct stat st {};
  const bool shared = ::fstat(fd, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  explicit_bzero(buf, sizeof buf);

  bool secrets = false;
  int number = 0;
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = trim(content.substr(at, end - at));
    at = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
    if (key.empty()) {
      out.skipped_.push_back(number);
    } else {
      secrets = secrets || text::is_secret_name(key);
      std::string& value = out.values_[key];
      explicit_bzero(value.data(), value.size());
      value = trim(line.substr(eq + 1));
    }
    explicit_bzero(line.data(), line.size());
  }
  explicit_bzero(content.data(), content.size());
  if (secrets && shared) {
    out.wipe();
    out.refused_ = true;
  }
  return out;
}

SettingsFile& SettingsFile::operator=(SettingsFile&& other) noexcept {
  if (this != &other) {
    wipe();
    found_ = other.found_;
    refused_ = other.refused_;
    skipped_ = std::move(other.skipped_);
    values_ = std::move(other.values_);
  }
  return *this;
}

SettingsFile::~SettingsFile() { wipe(); }

void SettingsFile::wipe() {
  for (auto& [key, value] : values_) explicit_bzero(value.data(), value.size());
  values_.clear();
}

std::string SettingsFile::get(const std::string& key, const std::string& def) const {
  const auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

}  // namespace files
