// Loopback sockets for tests and benchmarks: a free port and a bounded read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback port, which `port`
// receives; -1 (port -1) when none could be had.
inline int bind_loopback(int type, int& port) {
  port = -1;
  const int s = socket(AF_INET, type, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

// A TCP listener on a free loopback port (see bind_loopback).
inline int listen_loopback(int backlog, int& port) {
  const int s = bind_loopback(SOCK_STREAM, port);
  if (s >= 0 && listen(s, backlog) != 0) {
    close(s);
    port = -1;
    return -1;
  }
  return s;
}

// A loopback TCP port nobody listens on now; -1 when none could be had.
inline int free_tcp_port() {
  int port = -1;
  const int s = bind_loopback(SOCK_STREAM, port);
  if (s >= 0) close(s);
  return port;
}

// Appends what comes on `fd` to `into`, waiting until `end` at the most: false when nothing
// came by then, or when the peer has closed (`eof` set, and every later call false).
inline bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point end, bool& eof) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0 || eof) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    eof = true;
    return false;
  }
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Reads until `into` holds `what` (true), or `limit` has passed or the peer closed (false).
inline bool read_until(int fd, std::string& into, const std::string& what, std::chrono::milliseconds limit, bool& eof) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (into.find(what) == std::string::npos)
    if (!read_some(fd, into, end, eof)) return false;
  return true;
}

// Reads until the peer closes: true when it did within `limit`.
inline bool read_to_close(int fd, std::string& into, std::chrono::milliseconds limit, bool& eof) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (read_some(fd, into, end, eof)) {
  }
  return eof;
}

}  // namespace testsupport
