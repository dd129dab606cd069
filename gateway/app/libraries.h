// Start-up and clean-up of the libraries the gateway drives (data channel, signalling
// client, audio, recording writer, render library).
#pragma once

namespace gw {

void start_libraries();
void cleanup_libraries();

}  // namespace gw
