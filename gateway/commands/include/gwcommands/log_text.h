// Platform texts as they may appear in a log: secrets masked.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// A request or response text as a log line may show it: secrets masked (text::mask_secrets),
// and the device's register request (which carries its credentials whole) replaced by a note.
std::string loggable_platform_text(std::string_view text);

}  // namespace gw
