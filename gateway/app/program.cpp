#include "app/program.h"

#include <signal.h>

#include <cstring>

namespace gw {

std::atomic<bool> g_quit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the quit flag is set from a signal handler");

void on_sigint(int sig) {
  if (sig == SIGINT || sig == SIGTERM) g_quit.store(true);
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
