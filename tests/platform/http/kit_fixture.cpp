/*
 * Runs a test HTTP server and a raw TCP client for driving it. KitServer owns a Manager on its own
 * thread: every event is copied into seen_ under mu_ and signalled on cv_, and closures passed to
 * post run on that thread between one-millisecond polls. Test threads read the record through
 * events, count, wait_count and conn_of. RawClient is a blocking loopback socket whose reads stop
 * at a deadline, at the peer's close or at an error, and return whatever arrived.
 */
#include "kit_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace httpkit::test {

// Blocks until loop has tried to listen, so port_ is known before the constructor returns.
KitServer::KitServer(Behaviour behaviour, Limits limits) {
  std::promise<int> started;
  auto fut = started.get_future();
  thread_ = std::thread(&KitServer::loop, this, std::move(behaviour), limits, std::move(started));
  port_ = fut.get();
  if (port_ <= 0) throw std::runtime_error("kit server could not listen");
}

KitServer::~KitServer() { stop(); }

// loop checks quit_ once per poll(1), so the join returns within about one poll; a second call
// finds no joinable thread and only sets the flag.
void KitServer::stop() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

void KitServer::loop(Behaviour behaviour, Limits limits, std::promise<int> started) {
  // The Manager lives in an optional so it is destroyed on this thread, after the last tasks have
  // run.
  std::optional<Manager> mgr;
  mgr.emplace(limits);
  Manager& m = *mgr;
  // Request and frame fields are copied into Seen before behaviour runs, so the record does not
  // depend on what the handler does with d afterwards.
  bool ok = m.listen("http://127.0.0.1:0", [this, &m, behaviour](ConnId c, Event ev, const EventData& d) {
    Seen s;
    s.conn = c;
    s.event = ev;
    if (d.request) {
      s.method = d.request->method();
      s.uri = d.request->uri();
      s.query = d.request->query();
      s.body = d.request->body();
    }
    if (d.ws) {
      s.op = d.ws->opcode;
      s.data = d.ws->data;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
    if (behaviour) behaviour(m, c, ev, d);
  });
  started.set_value(ok ? m.local_port() : -1);
  while (!quit_) {
    // Tasks are swapped out under the lock and run without it, so a task may call post without
    // deadlocking.
    std::deque<std::function<void(Manager&)>> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(tasks_);
    }
    for (auto& t : batch) t(m);
    m.poll(1);
  }
  // Tasks still queued run before the manager goes, so that callers waiting on them return.
  std::deque<std::function<void(Manager&)>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(tasks_);
  }
  for (auto& t : batch) t(m);
  mgr.reset();
}

void KitServer::post(std::function<void(Manager&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(fn));
}

// Returns a copy, which the caller may go through while the loop keeps appending.
std::vector<Seen> KitServer::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::size_t KitServer::count(Event ev, std::optional<ConnId> conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& s : seen_)
    if (s.event == ev && (!conn || s.conn == *conn)) ++n;
  return n;
}

// Between checks it sleeps on cv_ for at most 5 ms, so a notify that lands between count and
// wait_for delays it by no more than that.
bool KitServer::wait_count(Event ev, std::size_t n, std::optional<ConnId> conn,
                           std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(ev, conn) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5ms);
  }
  return true;
}

// n is zero-based: n = 1 waits for two such events and returns the second one's connection, or 0
// if they do not come in time.
ConnId KitServer::conn_of(Event ev, std::size_t n) const {
  if (!wait_count(ev, n + 1)) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : seen_)
    if (s.event == ev && n-- == 0) return s.conn;
  return 0;
}

RawClient::RawClient(int port) : RawClient(port, 0) {}

// A failed connect closes the socket, leaving fd_ at -1, and every later call then does nothing or
// returns at once.
RawClient::RawClient(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::no_delay() {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Works only because the server runs in this process: the socket in /proc/self/fd whose peer is
// this client's local address and port is the server's end of the connection.
bool RawClient::shrink_server_send_buffer(int bytes) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len) != 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (fd == fd_ || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == me.sin_port && peer.sin_addr.s_addr == me.sin_addr.s_addr) {
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    }
  }
  return false;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; any other failure ends the
    // send without a report.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns -1 on timeout or error, 0 when fd_ is closed, the peer has shut down or the connection
// was reset, and otherwise the bytes received.
long RawClient::recv_some(char* buf, std::size_t cap, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return -1;
  ssize_t n = ::recv(fd_, buf, cap, 0);
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  return n;
}

std::string RawClient::read_n(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The read is capped at what is still missing, so nothing past n bytes is taken from the
    // socket.
    long got = recv_some(buf, std::min(sizeof buf, n - out.size()), left);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string RawClient::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char ch;
  while (out.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // One byte at a time, so bytes after the marker stay in the socket for the next read.
    if (recv_some(&ch, 1, left) <= 0) break;
    out.push_back(ch);
  }
  return out;
}

std::string RawClient::read_all(bool* closed, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  // *closed is set only when the peer closes; a deadline or an error leaves it false.
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    long got = recv_some(buf, sizeof buf, left);
    if (got == 0) {
      if (closed) *closed = true;
      break;
    }
    if (got < 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool RawClient::stays_quiet(std::chrono::milliseconds quiet) {
  char ch;
  // A received byte or a close both count as not quiet; only a timeout does.
  return recv_some(&ch, 1, quiet) == -1;
}

// The headers must end in CRLF themselves: with body "hi" the tail is "Content-Length:
// 2\r\n\r\nhi".
std::string expected_reply(std::string_view status_line, std::string_view headers, std::string_view body) {
  std::string out(status_line);
  out.append("\r\n").append(headers);
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace httpkit::test
