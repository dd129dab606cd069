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

// A request or response text as a log line may show it: secrets masked, and the device's
// register request (which carries its credentials whole) replaced by a note.
std::string loggable_platform_text(std::string_view text);

}  // namespace gw
