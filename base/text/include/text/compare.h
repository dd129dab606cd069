// Case-insensitive comparison of protocol texts (header values, parameter and attribute
// names, file extensions): ASCII letters only, whatever the process's locale.
#pragma once

#include <string_view>

namespace text {

// 'A'..'Z' as 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
bool icontains(std::string_view text, std::string_view part);

}  // namespace text
