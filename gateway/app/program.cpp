#include "app/program.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace gw {

Signals& signals() {
  // Initialized as a constant: a signal that comes first runs no first-use guard.
  static constinit Signals state;
  return state;
}

void on_sigint(int sig) {
  if (sig != SIGINT && sig != SIGTERM) return;
  signals().quit.store(true);
  const int fd = signals().quit_fd.load();
  if (fd < 0) return;
  const int saved = errno;  // the interrupted code may be about to read it
  const std::uint64_t one = 1;
  // A full counter refuses, and then the waiter has a wake-up pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

void install_signal_handlers() {
  if (signals().quit_fd.load() < 0) signals().quit_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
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

void wait_for_quit() {
  // The flag is looked at after every wake-up: a signal that comes between the look and
  // the poll has already written the eventfd, so the poll returns at once.
  while (!signals().quit.load()) {
    const int fd = signals().quit_fd.load();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0 && (p.revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    } else if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // never a busy loop
    }
  }
}

}  // namespace gw
