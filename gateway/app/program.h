// The process around the gateway: its directory, the quit flag and its signals.
#pragma once

#include <atomic>
#include <string>

#include "files/program_dir.h"

namespace gw {

using files::program_dir;

// Set by SIGINT or SIGTERM; main() polls it every 100 ms.
extern std::atomic<bool> g_quit;
// Sets the quit flag for SIGINT and SIGTERM, nothing for any other signal.
void on_sigint(int sig);
// on_sigint for SIGINT and SIGTERM; SIGPIPE ignored (a browser may go at any time).
void install_signal_handlers();

}  // namespace gw
