// Platform texts as they may appear in a log: secrets masked.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// True for attribute names that carry secrets: Token*, *Password*, Psw, Key (any case).
bool is_secret_attribute(std::string_view name);

// The text with the value of every secret attribute (name="value") replaced by "***".
// Works on any text, well-formed or not, so that a broken answer is masked too.
std::string mask_secrets(std::string_view xml);

}  // namespace gw
