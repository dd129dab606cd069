/*
 * Resolves a setting from the environment first, then from the file load() read; source() repeats
 * get()'s order so the log names the value's origin.
 */
#include "app/settings.h"

#include <cstdlib>

namespace gw {

Settings Settings::load(const std::string& path) {
  Settings out;
  out.file_ = files::SettingsFile::read(path);
  return out;
}

std::string Settings::env_name(const std::string& key) {
  std::string name = "TARNWAY_";
  // Only ASCII lowercase letters are raised; "download_root" becomes TARNWAY_DOWNLOAD_ROOT, and
  // other bytes pass unchanged.
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::string Settings::get(const std::string& key, const std::string& def) const {
  if (const char* v = std::getenv(env_name(key).c_str()); v && *v) return v;
  const std::string value = file_.get(key);
  return value.empty() ? def : value;
}

const char* Settings::source(const std::string& key) const {
  if (const char* v = std::getenv(env_name(key).c_str()); v && *v) return "environment";
  return file_.get(key).empty() ? "default" : "file";
}

}  // namespace gw
