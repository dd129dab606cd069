#include "ystlog_gate.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "obl/obl.h"

namespace ystlog {
namespace {

constexpr char kRefusal[] = "Please input the correct password.\r\n";

// Sends a short text whole without waiting; false when the socket would not take it all.
bool send_now(int sock, const std::string& text) {
  ssize_t n;
  do {
    n = ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

PasswordGate::PasswordGate(std::function<bool(const char*)> check, std::function<std::string(int)> greeting)
    : PasswordGate(std::move(check), std::move(greeting), Limits{}) {}

PasswordGate::PasswordGate(std::function<bool(const char*)> check, std::function<std::string(int)> greeting,
                           Limits limits)
    : check_(std::move(check)), greeting_(std::move(greeting)), limits_(limits) {}

PasswordGate::~PasswordGate() { close_all(); }

void PasswordGate::close_all() {
  while (!clients_.empty()) drop(clients_.size() - 1);
}

void PasswordGate::drop(size_t index) {
  Waiting& w = clients_[index];
  std::memset(w.bytes, 0, sizeof w.bytes);
  // Raw close: the socket layer's own close prints, and printing may reach the console.
  ::close(w.sock);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

int PasswordGate::step(int listenSock, int timeoutMs) {
  // Refused clients are only waited out, not read: what they send next is no guess.
  std::vector<pollfd> fds;
  fds.push_back({listenSock, POLLIN, 0});
  for (const Waiting& w : clients_) fds.push_back({w.refused ? -1 : w.sock, POLLIN, 0});
  const int r = ::poll(fds.data(), fds.size(), timeoutMs);
  const uint32_t now = OBL_GetTickCount();
  int admitted = -1;
  // Back to front, so that dropping one leaves the indexes still to visit in place.
  for (size_t i = clients_.size(); i-- > 0;) {
    Waiting& w = clients_[i];
    const uint32_t held = now - w.since;
    if (w.refused ? held >= limits_.refusedHoldMs : held >= limits_.passwordMs) {
      drop(i);
      continue;
    }
    if (r <= 0 || admitted >= 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const int got = read(w, now);
    if (got < 0) {
      drop(i);
    } else if (got > 0) {
      admitted = w.sock;
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (admitted >= 0) return admitted;
  if (r > 0 && (fds[0].revents & POLLIN)) accept_new(listenSock, now);
  return -1;
}

void PasswordGate::accept_new(int listenSock, uint32_t now) {
  for (;;) {
    // Only a client that is there takes a place: with every place taken and nobody new,
    // nobody goes.
    pollfd p{listenSock, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    if (static_cast<int>(clients_.size()) >= limits_.maxWaiting) {
      // Room from the one that has waited longest for its password; refused clients keep
      // their place until their hold ends, so that reconnecting guesses no faster.
      size_t oldest = clients_.size();
      for (size_t i = 0; i < clients_.size(); ++i) {
        if (!clients_[i].refused) {
          oldest = i;
          break;
        }
      }
      if (oldest == clients_.size()) return;  // the rest wait in the listener's backlog
      drop(oldest);
    }
    const int s = OBL_TCPAccept(listenSock);
    if (s < 0) return;
    if (!send_now(s, greeting_(s))) {
      ::close(s);
      continue;
    }
    Waiting w;
    w.sock = s;
    w.since = now;
    clients_.push_back(w);
  }
}

int PasswordGate::read(Waiting& w, uint32_t now) {
  // Exactly what the password still lacks: what follows it is the first command line.
  ssize_t n;
  do {
    n = ::recv(w.sock, w.bytes + w.got, static_cast<size_t>(kPasswordLen - w.got), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) return -1;
  w.got += static_cast<int>(n);
  if (w.got < kPasswordLen) return 0;
  const bool ok = check_(w.bytes);
  std::memset(w.bytes, 0, sizeof w.bytes);
  if (ok) return 1;
  if (!send_now(w.sock, kRefusal)) return -1;
  w.refused = true;
  w.since = now;
  return 0;
}

}  // namespace ystlog
