// Socket helpers shared by TCP and UDP: options, probing, addresses, closing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "obl/obl.h"
#include "obl_internal.h"

namespace obl {

// Stops at the first option that fails, so errno still holds that call's error. The socket is also
// switched to blocking, whatever mode it arrived in.
bool apply_tcp_options(int sock) {
  int buf = kSockBuf;
  int on = 1;
  return OBL_SetNonBlock(sock, 0) == 0 && setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) == 0 &&
         setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) == 0 &&
         setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
}

// Uses the monotonic clock, so a change of the wall clock neither stretches nor cuts a poll
// deadline.
static int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int poll_one(int sock, short events, int timeoutMs, short* revents) {
  pollfd p{sock, events, 0};
  // With a negative timeout the deadline is never read, and wait stays negative, so poll waits
  // without limit. Example: 5000 ms, interrupted after 1200 ms, retries with 3800.
  const int64_t deadline = timeoutMs < 0 ? 0 : now_ms() + timeoutMs;
  int wait = timeoutMs;
  for (;;) {
    int r = poll(&p, 1, wait);
    // Any result except an interrupted poll ends the loop, including a real error (r < 0), for
    // which revents holds whatever poll left there.
    if (r >= 0 || errno != EINTR) {
      *revents = p.revents;
      return r;
    }
    if (timeoutMs >= 0) {
      int64_t left = deadline - now_ms();
      // A deadline already passed gives 0, so the last retry checks once and returns at once.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

int pending_error(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  // When SO_ERROR cannot be read, errno comes back in its place, so a non-zero result need not be
  // the socket's own error.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace obl

namespace {

// Example: 3 gives 3000 ms. Values above INT_MAX / 1000 (2147483 s) are clamped to INT_MAX, so the
// multiplication never overflows.
int to_timeout_ms(int timeoutSec) {
  if (timeoutSec == 0) return -1;  // without limit
  if (timeoutSec < 0) return 0;    // poll only
  return timeoutSec > INT_MAX / 1000 ? INT_MAX : timeoutSec * 1000;
}

// IPv4 only. The address stays in network order, the port is converted to host order, and either
// output may be null. Returns 1, or 0 when the call fails.
int get_addr(int sock, uint32_t* addr, uint16_t* port, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int r = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len)
               : getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0) return 0;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return 1;
}

}  // namespace

extern "C" {

// Returns 0 ready, 1 time-out, -1 error. timeoutSec goes through to_timeout_ms, so 0 waits without
// limit and a negative value only checks.
int OBL_SocketProbe(int sock, int timeoutSec, int writeFlag) {
  if (sock == -1) {
    OBL_Printf("%d sock probe invalid socket.\r\n", sock);
    return -1;
  }
  short rev = 0;
  int r = obl::poll_one(sock, writeFlag ? POLLOUT : POLLIN, to_timeout_ms(timeoutSec), &rev);
  if (r < 0) {
    OBL_Printf("%d sock probe select failed: %d.\r\n", sock, errno);
    return -1;
  }
  if (r == 0) return 1;
  if (rev & POLLNVAL) {
    OBL_Printf("%d sock probe select failed: %d.\r\n", sock, EBADF);
    return -1;
  }
  if (writeFlag) {
    // A failed connect shows as an error next to writability: report it as the exception.
    if ((rev & POLLERR) || !(rev & POLLOUT)) {
      int err = obl::pending_error(sock);
      // errno is set to the socket's pending error, so a caller sees why the connect failed.
      errno = err;
      OBL_Printf("%d sock probe select except: %d.\r\n", sock, err);
      return -1;
    }
    return 0;
  }
  // Readable, hung up or in error: the next receive reports which.
  if (rev & (POLLIN | POLLHUP | POLLERR)) return 0;
  // Only POLLIN was asked for, so any other set bit is unexpected.
  OBL_Printf("%d sock probe impossible: %d.\r\n", sock, rev);
  return -1;
}

int OBL_TCPGetLocalAddr(int sock, uint32_t* addr, uint16_t* port) { return get_addr(sock, addr, port, false); }

int OBL_TCPGetPeerAddr(int sock, uint32_t* addr, uint16_t* port) { return get_addr(sock, addr, port, true); }

// Every call is logged, but only a non-negative descriptor is closed.
void OBL_CloseSocket(int sock) {
  OBL_Printf("%d close socket.\r\n", sock);
  if (sock >= 0) close(sock);
}

int OBL_SetNonBlock(int sock, int nonBlock) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  int want = nonBlock ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  // F_SETFL is skipped when the mode already matches. Returns 0 or -1.
  if (want != fl && fcntl(sock, F_SETFL, want) != 0) return -1;
  return 0;
}

}  // extern "C"
