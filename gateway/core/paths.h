// Path helpers of the download target files ('/' is the separator).
#pragma once

#include <string>

namespace gw {

// True when `path` is a directory afterwards, creating missing parents as needed.
bool make_dirs(const std::string& path);
// From the last '.' of the whole path to its end, dot included; empty without a dot.
// A dot in a directory name counts when the file name has none.
std::string file_extension(const std::string& path);
// The text before the last '/'; the path unchanged when it holds no '/'.
std::string dir_name(const std::string& path);

}  // namespace gw
