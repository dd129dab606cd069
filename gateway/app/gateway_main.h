// Start-up, serving and shut-down of the gateway program.
#pragma once

namespace gw {

// The program's whole life: 0 after an orderly shut-down, -1 when the listener (or the
// command line) could not be used.
int gateway_main(int argc, char** argv);

}  // namespace gw
