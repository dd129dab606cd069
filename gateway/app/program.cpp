#include "app/program.h"

#include <signal.h>

#include <cstring>

namespace gw {

Signals& signals() {
  // Initialized as a constant: a signal that comes first runs no first-use guard.
  static constinit Signals state;
  return state;
}

void on_sigint(int sig) {
  if (sig == SIGINT || sig == SIGTERM) signals().quit.store(true);
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace gw
