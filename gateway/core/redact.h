// Session tokens are credentials: log lines carry only their first 8 hex digits.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// "0123abcd..." for a token; shorter texts are masked completely.
std::string redact_token(std::string_view token);
// Every run of 32 or more hexadecimal digits (a token, a play or download id) cut to its
// first 8 digits followed by "...".
std::string redact_tokens(std::string_view text);

}  // namespace gw
