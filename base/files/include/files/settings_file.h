// A settings file of "key = value" lines, as every program and library of the system reads
// one (files/settings_line.h): '#' starts a comment line, blanks around keys and values are
// dropped, a line without '=' or with an empty key is skipped, and a later line wins over
// an earlier one of the same key.
//
// A file holding a secret (a key in the one list of secret names, text/secrets.h) that group
// or others can read is refused whole: none of its values is taken. The permissions are
// those of the file read (fstat of the open descriptor), not of whatever the name points to
// a moment later. The values are wiped from memory when the reader goes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "files/settings_line.h"

namespace files {

class SettingsFile {
 public:
  // The settings of the file at `path`; none when it cannot be opened.
  static SettingsFile read(const std::string& path);

  SettingsFile() = default;
  SettingsFile(SettingsFile&& other) noexcept = default;
  SettingsFile& operator=(SettingsFile&& other) noexcept;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;
  ~SettingsFile();

  // The file could be opened.
  bool found() const { return found_; }
  // The file was read but refused for its permissions.
  bool refused() const { return refused_; }
  // The numbers (from 1) of the lines skipped for want of '=' or of a key.
  const std::vector<int>& skipped_lines() const { return skipped_; }
  const std::map<std::string, std::string>& values() const { return values_; }
  // The value of `key`; `def` when the file has none.
  std::string get(const std::string& key, const std::string& def = std::string()) const;

 private:
  void wipe();

  bool found_ = false;
  bool refused_ = false;
  std::vector<int> skipped_;
  std::map<std::string, std::string> values_;
};

}  // namespace files
