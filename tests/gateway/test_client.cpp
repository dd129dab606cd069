/*
 * Gives the gateway tests a blocking loopback TCP client, WebSocket frame helpers built on it, and
 * a way to run curl and capture its output. Each RawClient read first fills buffered_ from the
 * socket and then takes from it, so bytes that arrive past what one call needs are kept for the
 * next read_n or read_reply. Every wait is bounded by a steady-clock deadline that is passed to
 * poll. run_curl starts curl with its standard output on a pipe and collects everything it writes.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

// posix_spawnp needs this so curl runs with the test process's environment.
extern char** environ;

namespace gwtest {

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When connect fails the socket is closed, so ok() reports false and nothing is thrown.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send_all(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a peer that has already closed cause an error return here instead of a
    // SIGPIPE that would kill the test; the loop covers partial writes.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::read_n(std::size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Extra bytes beyond n stay in buffered_. A time-out, a poll failure or a close ends the loop
  // early, and the result may then be short.
  while (buffered_.size() < n && fd_ >= 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
  std::size_t take = buffered_.size() < n ? buffered_.size() : n;
  std::string out = buffered_.substr(0, take);
  buffered_.erase(0, take);
  return out;
}

bool RawClient::wait_closed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    // Both an orderly close (0) and an error count as closed; any data received here is thrown
    // away.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::string RawClient::read_reply(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Content-Length is only used once the whole head is present, and a match after head_end is
    // ignored. Example: the head ends at 40 and Content-Length is 5, so total = 40+4+5 = 49.
    std::size_t head_end = buffered_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t len = 0;
      std::size_t cl = buffered_.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The match is case-sensitive and expects exactly
      // one space.
      if (cl != std::string::npos && cl < head_end) len = std::strtoul(buffered_.c_str() + cl + 16, nullptr, 10);
      std::size_t total = head_end + 4 + len;
      if (buffered_.size() >= total) {
        std::string out = buffered_.substr(0, total);
        buffered_.erase(0, total);
        return out;
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // On a time-out the partial reply stays in buffered_.
    if (left <= 0 || fd_ < 0) return std::string();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return std::string();
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return std::string();
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
}

std::string body_of(const std::string& reply) {
  std::size_t head_end = reply.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

std::string ws_handshake(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string read_head(RawClient& c, int timeout_ms) {
  std::string head;
  // A 101 reply has no Content-Length, so the head is taken one byte at a time; frame bytes after
  // the blank line stay buffered for ws_read.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    std::string b = c.read_n(1, timeout_ms);
    if (b.empty()) break;
    head += b;
  }
  return head;
}

std::string ws_frame(int opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  // The mask bit is combined with a 7-bit length, so only payloads of 125 bytes or fewer are
  // encoded correctly.
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // Client frames are masked: 'h' (0x68) ^ 0x11 gives 0x79.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

std::pair<int, std::string> ws_read(RawClient& c, int timeout_ms) {
  std::string h = c.read_n(2, timeout_ms);
  if (h.size() != 2) return {-1, ""};
  std::size_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  // Length 126 means a 16-bit big-endian length follows (bytes 0x01 0x2c give 300). 127 (a 64-bit
  // length) is answered with -1.
  if (len == 126) {
    std::string ext = c.read_n(2, timeout_ms);
    if (ext.size() != 2) return {-1, ""};
    len = (static_cast<std::size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
  } else if (len == 127) {
    return {-1, ""};
  }
  // The opcode is the low nibble of the first byte and is returned even when the payload comes
  // back short.
  return {static_cast<unsigned char>(h[0]) & 0x0f, c.read_n(len, timeout_ms)};
}

std::string run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"curl", "-s", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into all, which must outlive the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    out = "<spawn failed>";
  }
  ::close(pipefd[0]);
  return out;
}

}  // namespace gwtest
