// Start-up and clean-up of the libraries the gateway drives, each without a plug-in
// directory: data channel, signalling client, decode-and-play, capture-and-encode,
// recording writer, render library at start-up; at clean-up the render library first, then
// decode-and-play, capture-and-encode, recording writer, signalling client, data channel.
#pragma once

namespace gw {

void start_libraries();
void cleanup_libraries();

}  // namespace gw
