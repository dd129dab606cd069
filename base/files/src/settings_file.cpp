/*
 * Reads a settings file whole through one descriptor and parses it with the default syntax ('#'
 * comments, no sections), keeping the last value of each key and the numbers of skipped lines. The
 * mode checked comes from fstat on that same descriptor. If a key has a secret name and the file
 * is readable by group or others, every value is wiped and the file is marked refused. Each buffer
 * that held file bytes is zeroed, and wipe() zeroes values on move-assignment and destruction.
 */
#include "files/settings_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/secrets.h"

namespace files {

SettingsFile SettingsFile::read(const std::string& path) {
  SettingsFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.found_ = true;
  struct stat st {};
  // A failed fstat counts as shared, so a file whose mode cannot be read is refused as soon as it
  // holds a secret.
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
  // The stack buffer last held file bytes, so it is zeroed like content is below.
  explicit_bzero(buf, sizeof buf);

  bool secrets = false;
  parse_settings(content, SettingsSyntax{}, [&](int number, SettingsLine& line) {
    if (line.kind == SettingsLine::Kind::NoEquals || (line.kind == SettingsLine::Kind::Entry && line.name.empty())) {
      out.skipped_.push_back(number);
    } else if (line.kind == SettingsLine::Kind::Entry) {
      secrets = secrets || text::is_secret_name(line.name);
      std::string& value = out.values_[line.name];
      // The earlier value of a repeated key is zeroed before the later line replaces it.
      explicit_bzero(value.data(), value.size());
      value = line.value;  // the parser wipes the line's copy
    }
  });
  explicit_bzero(content.data(), content.size());
  // Refusal needs both conditions, and found_ and skipped_ keep their values; only the values are
  // dropped.
  if (secrets && shared) {
    out.wipe();
    out.refused_ = true;
  }
  return out;
}

SettingsFile& SettingsFile::operator=(SettingsFile&& other) noexcept {
  if (this != &other) {
    // This object's old values are zeroed before it takes over the other's.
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
