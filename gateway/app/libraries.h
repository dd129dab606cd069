// Start-up and clean-up of the libraries the gateway drives, each without a plug-in
// directory: data channel, signalling client, (audio, recording writer,) render library
// at start-up; the reverse order, render library first, at clean-up.
#pragma once

namespace gw {

void start_libraries();
void cleanup_libraries();

}  // namespace gw
