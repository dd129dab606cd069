/*
 * Reads and clears the systemd socket path from the environment, and sends one state text to it as
 * a single datagram over a fresh, unbound AF_UNIX socket that is closed right after the send.
 */
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace guard {

std::string take_notify_socket() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  std::string path = v ? v : "";
  ::unsetenv("NOTIFY_SOCKET");
  return path;
}

bool notify_systemd(const std::string& socket_path, const std::string& state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only absolute paths and abstract names are addresses systemd hands out.
  if (socket_path.size() < 2 || (socket_path[0] != '/' && socket_path[0] != '@') ||
      socket_path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // A leading NUL puts the name in the abstract namespace, so "@x" becomes the bytes NUL, 'x'.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers only the name's bytes with no terminator; an abstract name counts its exact
  // bytes.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  // A short or failed send counts as not sent.
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace guard
