// The process around the gateway: its directory, the quit flag and its signals.
#pragma once

#include <atomic>
#include <string>

namespace gw {

// The directory of the program file (from /proc/self/exe), without a trailing '/';
// empty when it cannot be read.
std::string program_dir();

// Set by SIGINT or SIGTERM; main() polls it every 100 ms.
extern std::atomic<bool> g_quit;
// Sets the quit flag for SIGINT and SIGTERM, nothing for any other signal.
void on_sigint(int sig);
// on_sigint for SIGINT and SIGTERM; SIGPIPE ignored (a browser may go at any time).
void install_signal_handlers();

}  // namespace gw
