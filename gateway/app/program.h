// The process around the gateway: its directory, the quit flag and its signals.
#pragma once

#include <atomic>
#include <string>

#include "files/program_dir.h"

namespace gw {

using files::program_dir;

// The process's signal state: what the handlers set, lock-free since a handler writes it.
struct Signals {
  // Set by SIGINT or SIGTERM.
  std::atomic<bool> quit{false};
  // An eventfd that the handler writes after setting `quit`, so that main() sleeps until the
  // signal instead of looking at the flag over and over; -1 until install_signal_handlers.
  std::atomic<int> quit_fd{-1};
  static_assert(std::atomic<bool>::is_always_lock_free, "the quit flag is set from a signal handler");
  static_assert(std::atomic<int>::is_always_lock_free, "the handler reads quit_fd");
};
// The one Signals object of the process, the one the handlers reach.
Signals& signals();
// Sets the quit flag for SIGINT and SIGTERM, nothing for any other signal.
void on_sigint(int sig);
// on_sigint for SIGINT and SIGTERM; SIGPIPE ignored (a browser may go at any time).
void install_signal_handlers();
// Returns once the quit flag is set, asleep until then (every 100 ms a look at the flag
// when no eventfd could be made).
void wait_for_quit();

}  // namespace gw
