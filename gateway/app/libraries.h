// The hook that starts and cleans up the media libraries the gateway drives: decode-and-play,
// capture-and-encode, recording writer and render library, in that order at start-up, and
// render library, decode-and-play, capture-and-encode, recording writer at clean-up. The
// program calls start_libraries after the data channel and the signalling client have
// started, and cleanup_libraries before they are cleaned up.
#pragma once

namespace gw {

void start_libraries();
void cleanup_libraries();

}  // namespace gw
