// The outbound proxy client's hand-shakes, fed what a proxy answers: an HTTP CONNECT reply
// head, a SOCKS4 reply, or SOCKS5 method, authentication and connect replies with any
// address type. The proxy is a loopback listener that sends the answer and ends its side.
// Whatever comes back, the hand-shake must end (granted or refused) without misbehaving,
// and a granted tunnel must start exactly behind the reply: not a byte of the peer's
// stream taken, not a byte of the reply left in it.
//
// Input: byte 0 picks the type (HTTP, SOCKS4, SOCKS5 with a user, SOCKS5 without) and,
// with bit 2, a destination by name instead of a dotted address; the rest is the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nkproxy/Proxy.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

int listen_loopback(std::uint16_t& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return s;
}

// Where the tunnel must start: the length of the reply at the front of `answer` that the
// hand-shake reads when it grants the tunnel, or npos when no grant can come from it.
std::size_t reply_length(int kind, const std::string& answer) {
  constexpr std::size_t npos = std::string::npos;
  if (kind == 0) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == npos ? npos : end + 4;
  }
  if (kind == 1) return answer.size() >= 8 ? 8 : npos;
  // SOCKS5: the method choice, the authentication answer when a user is sent and the
  // proxy asks for it, then VER REP RSV ATYP, the bound address and port.
  std::size_t at = 2;
  if (answer.size() < at) return npos;
  if (kind == 2 && static_cast<std::uint8_t>(answer[1]) == 2) at += 2;
  if (answer.size() < at + 5) return npos;
  switch (answer[at + 3]) {
    case 1:
      return at + 4 + 4 + 2;
    case 4:
      return at + 4 + 16 + 2;
    case 3:
      return at + 4 + 1 + static_cast<std::uint8_t>(answer[at + 4]) + 2;
    default:
      return npos;
  }
}

// Everything the tunnel yields until the proxy's end of stream.
std::string read_tunnel(int s) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) fail();  // the proxy's side has ended: the end must come
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = YST_Startup() == 0;
  static std::uint16_t port = 0;
  static const int listener = listen_loopback(port);
  if (!started || listener < 0 || size < 1 || size > 8192) return 0;
  const int kind = data[0] & 3;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kTypes[] = {"HTTP", "SOCKET4", "SOCKET5", "SOCKET5"};
  const std::string dest = (data[0] & 4) ? "relay.example:9000" : "10.1.2.3:9000";
  const std::string via = "127.0.0.1:" + std::to_string(port);
  const char* user = kind == 3 ? "" : "alice";

  Proxy* p = nullptr;
  if (!Proxy_Create(&p, kTypes[kind], dest.c_str(), via.c_str(), user, "s3cret")) fail();
  ProxyPtr proxy(p);
  int r = Proxy_Probe(p);  // resolves and starts connecting
  if (r != 1) fail();
  const int peer = accept(listener, nullptr, nullptr);
  if (peer < 0) fail();
  // Unread bytes of the client stay unread: the peer never reads, and ends with a reset so
  // that no connection lingers in TIME_WAIT from one input to the next.
  const linger abort_close{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  if (!answer.empty() && send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
    fail();
  shutdown(peer, SHUT_WR);

  for (int i = 0; i < 100000 && r == 1; ++i) {
    r = Proxy_Probe(p);
    if (r == 1) {
      pollfd w{listener, 0, 0};
      poll(&w, 1, 1);  // let the loopback catch up without spinning
    }
  }
  if (r != 0 && r != -1) fail();  // the answer ended: the hand-shake cannot still wait
  if (r == 0) {
    const std::size_t used = reply_length(kind, answer);
    if (used == std::string::npos || used > answer.size()) fail();
    const int tunnel = Proxy_GetSocket(p);
    if (tunnel < 0) fail();
    if (read_tunnel(tunnel) != answer.substr(used)) fail();
    close(peer);
    proxy.reset();
    close(tunnel);
  } else {
    if (Proxy_GetSocket(p) != -1) fail();
    close(peer);
  }
  return 0;
}
