// Path helpers shared by the whole logger. Paths are handled in '/' form; a leading
// pair of backslashes (a network path written the Windows way) is kept as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vylog/log_cfg.h"

namespace vylog {

// Longest path the logger builds by joining (the limit its file names always had).
inline constexpr std::size_t kMaxJoinedPath = 260;
// Longest directory prefix make_log_dirs creates.
inline constexpr std::size_t kMaxPrefix = 259;

// '\\' becomes '/', runs of separators become one '/'; returns the new length.
std::size_t normalize_path(std::string& path);
// Full file name of the module (0 the program, -1 the module holding the logger, other
// values an address inside the module); empty when unknown.
std::string module_path(Log_Module module);
// Directory of the module, normalised, with its trailing '/'; empty without any '/'.
std::string module_dir(Log_Module module);
// Appends `name` to `dir`; false (dir unchanged) when the two are longer than 260 together.
bool join_path(std::string& dir, const std::string& name);
// Neither '/'-rooted, nor a "\\\\" network path, nor holding a ':'.
bool is_relative_path(const std::string& path);
// Modification time in seconds, 0 when the file cannot be examined.
std::int64_t file_mtime(const std::string& path);
// Creates the directory and its missing parents (std::filesystem::create_directories); 0 or
// the errno of the failed step. ENAMETOOLONG for a directory longer than kMaxPrefix + 1.
int make_log_dirs(const std::string& dir);

}  // namespace vylog
