// "%XX" decoding of URI paths, query strings and form bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

enum class Plus { Kept, Space };

// Every "%XX" (two hexadecimal digits, either case) becomes its byte, NUL included; a '+'
// becomes a space in form data (Plus::Space) and stays itself in a path (Plus::Kept).
// nullopt when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view in, Plus plus = Plus::Kept);

}  // namespace text
