// Costs of the HTTP kit as the gateway uses it: a manager polled on its own thread with
// a 1 ms timeout, one client on loopback. The plain-socket round trip is the floor that
// the kit's request round trip is compared with.
#include "httpkit/httpkit.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

using httpkit::ConnId;
using httpkit::Event;
using httpkit::EventData;
using httpkit::Manager;

constexpr std::string_view kHeaderBlock =
    "Content-Type: text/plain; charset=utf-8\r\nConnection:keep-alive\r\n"
    "Access-Control-Allow-Headers:X-Test-Cors\r\nAccess-Control-Max-Age:86400\r\n"
    "Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\nAccess-Control-Allow-Origin:*\r\n";
constexpr std::string_view kRequest =
    "GET /zenoth/CAS/C_CAS_QueryPUIDRes?token=0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kBody = "{\"errcode\": -1101,\"msg\": \"err\"}";

enum class Mode { Reply, WsEcho, StreamDone, StreamPerPass, WsDone };

// The kit on its own thread, doing one job per benchmark.
class Server {
 public:
  explicit Server(Mode mode) : mode_(mode) {
    std::promise<int> port;
    auto fut = port.get_future();
    thread_ = std::thread([this, &port] { run(port); });
    port_ = fut.get();
  }
  ~Server() {
    quit_ = true;
    thread_.join();
  }
  int port() const { return port_; }

  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  void run(std::promise<int>& port) {
    // Declared before the manager: its destruction hands the last buffer back.
    std::string chunk(kChunk, 'f');
    ConnId stream = 0;
    bool stopping = false;
    std::function<void()> next;  // hands the stream its next buffer when the last one is back
    Manager m;
    next = [&] {
      auto again = [&] {
        if (!stopping && m.is_open(stream)) next();
      };
      if (mode_ == Mode::WsDone)
        m.ws_send_borrowed(stream, httpkit::WsOpcode::Binary, chunk.data(), chunk.size(), again);
      else
        m.write_raw_borrowed(stream, chunk.data(), chunk.size(), again);
    };
    m.listen("http://127.0.0.1:0", [&](ConnId c, Event ev, const EventData& d) {
      if (ev == Event::HttpMsg) {
        if (mode_ == Mode::Reply) {
          m.reply(c, 200, kHeaderBlock, kBody);
        } else if (mode_ == Mode::WsEcho) {
          m.ws_upgrade(c, *d.request);
        } else if (mode_ == Mode::WsDone) {
          stream = c;
          m.ws_upgrade(c, *d.request);
          next();
        } else {
          stream = c;
          m.write_raw(c, "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n");
          if (mode_ == Mode::StreamDone) next();
        }
      } else if (ev == Event::WsMsg) {
        m.ws_send(c, d.ws->opcode, d.ws->data);
      } else if (c == stream) {
        stream = 0;
      }
    });
    port.set_value(m.local_port());
    while (!quit_) {
      m.poll(1);
      // The gateway's pass: at most one buffer per stream connection.
      if (mode_ == Mode::StreamPerPass && stream && !m.write_in_flight(stream))
        m.write_raw_borrowed(stream, chunk.data(), chunk.size(), [] {});
    }
    stopping = true;
  }

  Mode mode_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  int port_ = 0;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool read_exact(int fd, char* buf, std::size_t n) {
  while (n) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::size_t reply_size() {
  return std::string_view("HTTP/1.1 200 OK\r\n").size() + kHeaderBlock.size() +
         std::string_view("Content-Length: 32\r\n\r\n").size() + kBody.size();
}

void BM_KitRequestRoundTrip(benchmark::State& state) {
  Server srv(Mode::Reply);
  int fd = connect_to(srv.port());
  std::string buf(reply_size(), '\0');
  for (auto _ : state) {
    ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    if (!read_exact(fd, buf.data(), buf.size())) state.SkipWithError("reply lost");
  }
  ::close(fd);
}
BENCHMARK(BM_KitRequestRoundTrip)->UseRealTime();

// The floor: the same bytes through a blocking thread that answers a fixed reply.
void BM_PlainSocketRoundTrip(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string reply(reply_size(), 'r');
  std::thread echo([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req(kRequest.size(), '\0');
    while (read_exact(c, req.data(), req.size())) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  int fd = connect_to(ntohs(sa.sin_port));
  std::string buf(reply.size(), '\0');
  for (auto _ : state) {
    ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    read_exact(fd, buf.data(), buf.size());
  }
  ::close(fd);
  echo.join();
  ::close(lfd);
}
BENCHMARK(BM_PlainSocketRoundTrip)->UseRealTime();

// Opens a WebSocket on the kit; -1 when the upgrade is not answered with 101.
int open_ws(int port) {
  int fd = connect_to(port);
  std::string up =
      "GET /?token=t HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ::send(fd, up.data(), up.size(), MSG_NOSIGNAL);
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_KitWsEchoRoundTrip(benchmark::State& state) {
  Server srv(Mode::WsEcho);
  int fd = open_ws(srv.port());
  if (fd < 0) return state.SkipWithError("no upgrade");
  // A 100-byte masked text frame (mask key 0: payload as is).
  std::string frame("\x81\xe4\0\0\0\0", 6);
  frame.append(100, 'n');
  std::string back(102, '\0');
  for (auto _ : state) {
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (!read_exact(fd, back.data(), back.size())) state.SkipWithError("echo lost");
  }
  ::close(fd);
}
BENCHMARK(BM_KitWsEchoRoundTrip)->UseRealTime();

void stream_throughput(benchmark::State& state, Mode mode) {
  Server srv(mode);
  int fd = connect_to(srv.port());
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  std::string buf(Server::kChunk, '\0');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (!read_exact(fd, buf.data(), buf.size())) state.SkipWithError("stream ended");
    bytes += static_cast<std::int64_t>(buf.size());
  }
  state.SetBytesProcessed(bytes);
  ::close(fd);
}

// Each buffer handed over from the previous one's done callback: what the kit can carry.
void BM_KitStreamBorrowed(benchmark::State& state) { stream_throughput(state, Mode::StreamDone); }
BENCHMARK(BM_KitStreamBorrowed)->UseRealTime();

// The same as binary WebSocket messages (the I420 road's borrowed pictures): each 64 KiB
// message one frame behind a 10-byte head.
void BM_KitWsBorrowed(benchmark::State& state) {
  Server srv(Mode::WsDone);
  int fd = open_ws(srv.port());
  if (fd < 0) return state.SkipWithError("no upgrade");
  std::string buf(10 + Server::kChunk, '\0');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (!read_exact(fd, buf.data(), buf.size())) state.SkipWithError("stream ended");
    bytes += static_cast<std::int64_t>(Server::kChunk);
  }
  state.SetBytesProcessed(bytes);
  ::close(fd);
}
BENCHMARK(BM_KitWsBorrowed)->UseRealTime();

// The gateway's pattern: at most one 64 KiB buffer per pass of a 1 ms poll.
void BM_KitStreamOneBufferPerPass(benchmark::State& state) { stream_throughput(state, Mode::StreamPerPass); }
BENCHMARK(BM_KitStreamOneBufferPerPass)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
