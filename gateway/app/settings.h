// The gateway's settings: "key = value" lines in Tarnway.conf beside the program ('#' starts
// a comment line; blanks around keys and values are dropped), each key also settable through
// the environment as TARNWAY_<KEY> (the key in capitals), which wins over the file. A
// missing file, a missing key or an empty value means the default.
//
// Keys: download_root (the directory downloads are saved under); device_password (the
// password of the gateway's own device registration in a device login; empty when unset);
// microphone_origins (the pages that may talk and call, api/microphone_origins.h; none
// when unset).
//
// A file holding a password (a key named like one) that group or others can read is refused
// whole: none of its values is taken, and refused() says so for the start-up log
// (files/settings_file.h reads it).
#pragma once

#include <string>

#include "files/settings_file.h"

namespace gw {

class Settings {
 public:
  static constexpr const char* kFileName = "Tarnway.conf";

  // The settings of the file at `path` (none when it cannot be read) and the environment.
  static Settings load(const std::string& path);

  // TARNWAY_<KEY> when set and not empty, else the file's value when not empty, else `def`.
  std::string get(const std::string& key, const std::string& def = std::string()) const;
  // Where the value of `key` comes from, for the start-up log: "environment", "file" or
  // "default".
  const char* source(const std::string& key) const;
  // True when the file was read but refused for its permissions.
  bool refused() const { return file_.refused(); }

 private:
  static std::string env_name(const std::string& key);

  files::SettingsFile file_;
};

}  // namespace gw
