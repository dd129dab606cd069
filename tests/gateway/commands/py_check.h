// Hands texts to Python's own XML and JSON parsers and returns what they read.
#pragma once

#include <map>
#include <string>

namespace gwtest {

// Name (ending in .xml or .json) -> text. Returns name -> "OK <compact JSON>" or
// "ERR <reason>" for each file, as the check script printed it.
std::map<std::string, std::string> check_with_python(const std::map<std::string, std::string>& files);

}  // namespace gwtest
