// A delay box on a TUN interface (tc netem is not available on the bench machines): every
// IP packet the kernel routes into the interface comes back out of it `delay` ms later, in
// order. Routed through it in both directions, it adds 2 x delay to a round trip.
//
//   tun_delay <ifname> <delay_ms>      (root; ends on SIGTERM or SIGINT)
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

struct Held {
  Clock::time_point due;
  std::vector<unsigned char> packet;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <ifname> <delay_ms>\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::atoi(argv[2]));
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  std::printf("READY %s\n", ifr.ifr_name);
  std::fflush(stdout);
  std::deque<Held> held;
  unsigned char buf[65536];
  while (!g_stop) {
    int timeout = 50;
    if (!held.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 50)));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
      // Everything that is there now, stamped with one time.
      const auto now = Clock::now();
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        held.push_back({now + delay, std::vector<unsigned char>(buf, buf + n)});
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 0) <= 0) break;
      }
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      const auto& h = held.front().packet;
      if (write(fd, h.data(), h.size()) < 0 && errno != EAGAIN) std::perror("write");
      held.pop_front();
    }
  }
  close(fd);
  return 0;
}
