// TCP sockets: creation, connect (blocking and probed), listen, accept, receive.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "obl/obl.h"
#include "obl_internal.h"

namespace {

// addr must already be in network order, as OBL_AddrToU32 gives it. The port is in host order and
// converted here.
sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

// These mean the non-blocking connect goes on in the background. After EINTR it also goes on, so
// it is treated as pending.
bool connect_in_progress(int err) { return err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN || err == EINTR; }

// Probes a pending connect without waiting: 0 connected, 1 pending, -1 failed with *err.
int connect_probe(int sock, int* err) {
  *err = 0;
  if (sock == -1) {
    OBL_Printf("%d tcp connect probe invalid socket.\r\n", sock);
    *err = EBADF;
    return -1;
  }
  short rev = 0;
  // A zero timeout makes this a pure check, never a wait.
  int r = obl::poll_one(sock, POLLOUT, 0, &rev);
  if (r < 0) {
    *err = errno;
    OBL_Printf("%d tcp connect probe select failed: %d.\r\n", sock, *err);
    return -1;
  }
  if (r == 0) return 1;
  if (rev & POLLNVAL) {
    *err = EBADF;
    OBL_Printf("%d tcp connect probe select failed: %d.\r\n", sock, *err);
    return -1;
  }
  if ((rev & POLLERR) || !(rev & POLLOUT)) {
    *err = obl::pending_error(sock);
    errno = *err;
    OBL_Printf("%d tcp connect probe select except: %d.\r\n", sock, *err);
    return -1;
  }
  // SO_ERROR is checked even when only POLLOUT is set, so a connect that failed without POLLERR is
  // still caught.
  int pending = obl::pending_error(sock);
  if (pending != 0) {
    *err = pending;
    errno = pending;
    OBL_Printf("%d tcp connect probe impossible: %d.\r\n", sock, pending);
    return -1;
  }
  OBL_Printf("%d tcp connect probe ok.\r\n", sock);
  return 0;
}

// Shared body of the two non-blocking receives; closedCode is what an orderly close gives.
int recv_nb(int sock, void* buffer, int size, int closedCode) {
  // An empty request reports "nothing received" without calling recv.
  if (size <= 0) return 0;
  // MSG_DONTWAIT makes only this call non-blocking, since apply_tcp_options leaves our sockets
  // blocking.
  ssize_t n = recv(sock, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    OBL_Printf("%d tcp recv nonblock gracefully failed: %d.\r\n", sock, 0);
    // OBL_TCPRecvNB gives -1 here and OBL_TCPRecvNB2 gives -2, so NB2 callers can tell an orderly
    // close from an error.
    return closedCode;
  }
  // An interrupted receive counts as nothing received; the caller tries again later.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  OBL_Printf("%d tcp recv nonblock failed: %d.\r\n", sock, errno);
  return -1;
}

}  // namespace

extern "C" {

int OBL_TCPSocket(void) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    OBL_Printf("tcp socket failed: %d.\r\n", errno);
    return -1;
  }
  if (!obl::apply_tcp_options(s)) {
    OBL_Printf("tcp socket failed: %d.\r\n", errno);
    close(s);
    return -1;
  }
  OBL_Printf("%d tcp socket ok.\r\n", s);
  return s;
}

// Returns a socket that stays non-blocking with its connect pending. The caller polls
// OBL_TCPConnectProbe until it gives 0 (connected) or a negative value.
int OBL_TCPConnectNB(uint32_t addr, uint16_t port) {
  char ip[16];
  OBL_U32ToAddr(addr, ip);
  OBL_Printf("tcp connect nonblock: %s:%d.\r\n", ip, port);
  int s = OBL_TCPSocket();
  if (s < 0) return -1;
  OBL_Printf("%d tcp connect %s:%d nonblock sock ok.\r\n", s, ip, port);
  sockaddr_in sa = make_addr(addr, port);
  // If the mode cannot be set, connect is never tried. Either failure closes the socket.
  if (OBL_SetNonBlock(s, 1) != 0 ||
      (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && !connect_in_progress(errno))) {
    OBL_Printf("%d tcp connect nonblock failed: %d.\r\n", s, errno);
    OBL_CloseSocket(s);
    return -1;
  }
  OBL_Printf("%d tcp connect %s:%d nonblock ok.\r\n", s, ip, port);
  return s;
}

int OBL_TCPConnectProbe(int sock) {
  int err;
  return connect_probe(sock, &err);
}

// Maps the failure cause to a code. Example: ECONNREFUSED gives -4. Results 0 (connected) and 1
// (pending) pass through unchanged.
int OBL_TCPConnectProbeWithErrNo(int sock) {
  int err;
  int r = connect_probe(sock, &err);
  if (r >= 0) return r;
  switch (err) {
    case ENETUNREACH:
      return -2;
    case ETIMEDOUT:
    case EHOSTUNREACH:
      return -3;
    case ECONNREFUSED:
      return -4;
    default:
      return -1;
  }
}

int OBL_TCPConnect(uint32_t addr, uint16_t port, int timeoutSec) {
  int s = OBL_TCPSocket();
  if (s < 0) return -1;
  sockaddr_in sa = make_addr(addr, port);
  if (OBL_SetNonBlock(s, 1) != 0) {
    OBL_Printf("%d tcp connect failed: %d.\r\n", s, errno);
    OBL_CloseSocket(s);
    return -1;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (!connect_in_progress(errno)) {
      OBL_Printf("%d tcp connect failed: %d.\r\n", s, errno);
      OBL_CloseSocket(s);
      return -1;
    }
    // A time-out (1), a probe error (-1) and a non-zero pending error are all logged as a
    // time-out, and the socket is closed.
    if (OBL_SocketProbe(s, timeoutSec, 1) != 0 || obl::pending_error(s) != 0) {
      OBL_Printf("%d tcp connect timeout.\r\n", s);
      OBL_CloseSocket(s);
      return -1;
    }
  }
  // Back to blocking, the mode OBL_TCPSocket gave. The result of this call is ignored.
  OBL_SetNonBlock(s, 0);
  OBL_Printf("%d tcp connect ok.\r\n", s);
  return s;
}

int OBL_TCPListen(uint16_t port, int backlog) { return OBL_TCPListenAddr(htonl(INADDR_ANY), port, backlog); }

int OBL_TCPListenAddr(uint32_t addr, uint16_t port, int backlog) {
  OBL_Printf("tcp listen: %d(%d).\r\n", port, backlog);
  int s = OBL_TCPSocket();
  if (s < 0) return -1;
  OBL_Printf("%d tcp listen %d(%d) sock ok.\r\n", s, port, backlog);
  // Windows lets a listener bind a port that still has connections in TIME_WAIT; on Linux
  // that needs SO_REUSEADDR (which still refuses a second listener on the same port).
  int on = 1;
  // The result is ignored; a port that cannot be taken shows up as a bind failure.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = make_addr(addr, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    OBL_Printf("%d tcp bind failed: %d.\r\n", s, errno);
    OBL_CloseSocket(s);
    return -1;
  }
  if (listen(s, backlog) != 0) {
    OBL_Printf("%d tcp listen failed: %d.\r\n", s, errno);
    OBL_CloseSocket(s);
    return -1;
  }
  OBL_Printf("%d tcp listen ok %d(%d).\r\n", s, port, backlog);
  return s;
}

int OBL_TCPAccept(int listenSock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int c;
  do {
    // accept4 overwrites len, so it is reset before every retry.
    len = sizeof sa;
    c = accept4(listenSock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    OBL_Printf("%d tcp accept failed: %d.\r\n", listenSock, errno);
    return -1;
  }
  char ip[16];
  OBL_U32ToAddr(sa.sin_addr.s_addr, ip);
  OBL_Printf("%d tcp accept %d from %s:%d ok.\r\n", listenSock, c, ip, ntohs(sa.sin_port));
  // An accepted socket gets the same options as ours, including blocking mode.
  if (!obl::apply_tcp_options(c)) {
    OBL_Printf("%d tcp accept failed: %d.\r\n", listenSock, errno);
    OBL_CloseSocket(c);
    return -1;
  }
  return c;
}

int OBL_TCPAcceptTimeout(int listenSock, int timeoutSec) {
  // A time-out and an error both give -1.
  if (OBL_SocketProbe(listenSock, timeoutSec, 0) != 0) return -1;
  return OBL_TCPAccept(listenSock);
}

// Returns the byte count of a single recv, which may be fewer than size. Gives 0 on time-out and
// -1 on close or error; timeoutSec behaves as in OBL_SocketProbe.
int OBL_TCPRecv(int sock, void* buffer, int size, int timeoutSec) {
  int p = OBL_SocketProbe(sock, timeoutSec, 0);
  if (p == 1) return 0;
  if (p != 0) {
    OBL_Printf("%d tcp recv OBL_SocketProbe failed.\r\n", sock);
    return -1;
  }
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = recv(sock, buffer, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    OBL_Printf("%d tcp recv gracefully failed: %d.\r\n", sock, 0);
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;  // readiness was spurious
  OBL_Printf("%d tcp recv failed: %d.\r\n", sock, errno);
  return -1;
}

// An orderly close gives -1, the same as an error.
int OBL_TCPRecvNB(int sock, void* buffer, int size) { return recv_nb(sock, buffer, size, -1); }

// An orderly close gives -2, apart from errors (-1).
int OBL_TCPRecvNB2(int sock, void* buffer, int size) { return recv_nb(sock, buffer, size, -2); }

}  // extern "C"
