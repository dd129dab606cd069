// Identifiers of sessions, plays and downloads. They double as credentials (the session
// id is the page's login token), so they come from the kernel's random source.
#pragma once

#include <string>

namespace gw {

// 32 lower-case hexadecimal digits from 16 random bytes; an empty text when no random
// bytes could be had. An empty result is a failure: the caller must not use it as an id.
std::string make_id();

}  // namespace gw
