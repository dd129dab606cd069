/*
 * Works out once whether per-frame console lines are on, and keeps that answer for the rest of the
 * process.
 */
#include "settings.h"

#include <cstdlib>
#include <string>

#include "files/program_dir.h"
#include "files/settings_file.h"

namespace dremon {
namespace {

bool read_verbose() {
  // When the variable is set, any value but "1" turns verbose off and the file is not read.
  if (const char* v = std::getenv("DREMON_VERBOSE")) return std::string(v) == "1";
  const std::string dir = files::program_dir();
  return files::SettingsFile::read(dir.empty() ? "Dremon.conf" : dir + "/Dremon.conf").get("verbose") == "1";
}

}  // namespace

bool verbose() {
  static const bool on = read_verbose();
  return on;
}

}  // namespace dremon
