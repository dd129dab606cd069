// Feeds arbitrary bytes to the HTTP kit as one connection, cut into pieces at points the
// input chooses, against a server that answers in every way the kit offers (replies,
// streams, borrowed writes, static files, WebSocket upgrades and echoes, closes, requests
// left unanswered). Whatever a peer sends, the kit must not crash, leak or hang, and each
// connection must end with exactly one Close event after which nothing more is heard of it.
//
// Input: byte 0 holds the number of cut points (0..15), then two bytes per cut point
// (offsets into the rest, taken modulo its size), then the connection's bytes.
#include "httpkit/httpkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace httpkit;

struct Server {
  Manager mgr;
  std::string root;
  std::string media = std::string(200 * 1000, 'm');
  std::set<ConnId> closed;
  std::size_t borrowed_out = 0;  // borrowed writes not yet handed back

  static Limits small_limits() {
    Limits l;
    l.max_head_bytes = 2048;
    l.max_body_bytes = 8192;
    l.max_ws_message_bytes = 8192;
    l.max_ws_queue_bytes = 256 * 1024;
    l.max_total_bytes = 512 * 1024;
    l.max_connections = 8;
    return l;
  }

  Server() : mgr(small_limits()) {
    char tmpl[] = "/tmp/fuzz-httpkit-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    // Served under "/f/": a file, and a FIFO that must be refused without blocking.
    if (::mkdir((root + "/f").c_str(), 0700) != 0) std::abort();
    FILE* f = std::fopen((root + "/f/index.html").c_str(), "w");
    std::fputs("<p>fuzz</p>", f);
    std::fclose(f);
    ::mkfifo((root + "/f/pipe").c_str(), 0600);
    if (!mgr.listen("http://127.0.0.1:0", [this](ConnId c, Event ev, const EventData& d) { on_event(c, ev, d); }))
      std::abort();
  }

  void on_event(ConnId c, Event ev, const EventData& d) {
    if (closed.count(c)) std::abort();  // an event after the connection's Close
    if (ev == Event::Close) {
      closed.insert(c);
      return;
    }
    if (ev == Event::WsMsg) {
      std::string_view data = d.ws->data;
      if (data.rfind("close", 0) == 0) {
        mgr.close(c);
      } else if (data.rfind("big", 0) == 0) {
        ++borrowed_out;
        mgr.ws_send_borrowed(c, WsOpcode::Binary, media.data(), media.size(), [this] { --borrowed_out; });
      } else {
        mgr.ws_send(c, d.ws->opcode, data);
      }
      return;
    }
    const Request& r = *d.request;
    // Every view of the request is readable during the event.
    std::size_t touched = r.method().size() + r.uri().size() + r.query().size() + r.body().size();
    if (auto h = r.header("Host")) touched += h->size();
    (void)touched;
    const char what = r.uri().size() > 1 ? r.uri()[1] : '\0';
    switch (what) {
      case 'w':
        if (!mgr.ws_upgrade(c, r)) mgr.reply(c, 400, "", "no upgrade");
        break;
      case 's':
        mgr.write_raw(c, "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\nFLV");
        ++borrowed_out;
        mgr.write_raw_borrowed(c, media.data(), media.size(), [this] { --borrowed_out; });
        break;
      case 'f':
        mgr.serve_static(c, r, root);
        break;
      case 'c':
        mgr.close(c);
        break;
      case 'n':
        break;  // left unanswered: the peer's close ends it
      default:
        mgr.reply(c, 200, "X-A: 1\r\n", r.body());
        break;
    }
  }
};

Server& server() {
  static Server* s = new Server();  // lives for the process: the manager never goes away
  return *s;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closed with a reset: no TIME_WAIT left behind by hundreds of thousands of runs.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Reads and drops what the server sent, so that it is never held up by us.
void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Sends all of `piece`, letting the server run while the socket is full (bounded: a
// server that stops reading closes the connection sooner or later, which ends the send).
void send_piece(Server& s, int fd, const std::uint8_t* p, std::size_t n) {
  for (int spins = 0; n > 0 && spins < 2000; ++spins) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINTR)
      return;  // the server has closed
    s.mgr.poll(1);
    drain(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Server& s = server();
  const std::size_t cuts_wanted = data[0] % 16;
  std::size_t at = 1;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cuts_wanted && at + 1 < size; ++i, at += 2)
    cuts.push_back(static_cast<std::size_t>(data[at]) << 8 | data[at + 1]);
  const std::uint8_t* body = data + at;
  const std::size_t len = size - at;
  for (auto& c : cuts) c = len ? c % len : 0;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(len);

  const std::size_t closes_before = s.closed.size();
  int fd = connect_to(s.mgr.local_port());
  s.mgr.poll(0);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut > from) send_piece(s, fd, body + from, cut - from);
    from = std::max(from, cut);
    s.mgr.poll(0);
    drain(fd);
  }
  // The peer stops sending, reads what comes, then goes: the connection must end, with
  // one Close event, in bounded time.
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; s.closed.size() == closes_before; ++i) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "connection never closed\n");
      std::abort();
    }
    if (i == 200) ::close(fd), fd = -1;  // the server waits for more: reset it
    s.mgr.poll(i % 16 == 15 ? 1 : 0);
    if (fd >= 0) drain(fd);
  }
  if (fd >= 0) ::close(fd);
  for (int i = 0; i < 3; ++i) s.mgr.poll(0);  // the Close event's aftermath
  if (s.borrowed_out != 0) {
    std::fprintf(stderr, "borrowed write not handed back\n");
    std::abort();
  }
  return 0;
}
