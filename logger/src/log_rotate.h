// Names and retention of the dated copies a rotation leaves beside the log file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vylog {

// "<file without its extension>_<time>.log". Only a dot of the base name starts the
// extension. When that name is taken (a second rotation in the same second) a counter
// "_001", "_002", ... follows the time, so the first copy survives and the copies still
// sort in the order they were made.
std::string dated_name(const std::string& file, const char* time_text);
// Every "<base>_*.log" in the log file's directory (matching sub-directories are
// searched instead of being listed), in ascending byte order.
std::vector<std::string> dated_files(const std::string& file);
// Before a rotation adds one more copy: when maxcount or more exist, the oldest one is
// kept and the second oldest deleted (the only one when maxcount is 1).
void prune_dated_files(const std::string& file, std::int32_t maxcount);

}  // namespace vylog
