// Small clients for the gateway's HTTP tests: a raw socket and the real curl.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gwtest {

// How long a read of what should come at once may wait: it only guards a hang, so it holds
// on a loaded machine under the sanitizers; a test that expects silence gives its own.
inline constexpr int kHangGuardMs = 30000;

// A TCP connection to 127.0.0.1:port with a receive time-out.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool ok() const { return fd_ >= 0; }
  bool send_all(const std::string& bytes);
  // Reads one reply with a Content-Length (head and body); empty on time-out or close.
  std::string read_reply(int timeout_ms = kHangGuardMs);
  // Reads exactly n bytes (less on time-out or close).
  std::string read_n(std::size_t n, int timeout_ms = kHangGuardMs);
  // True when the server closes the connection within the time (bytes before that are dropped).
  bool wait_closed(int timeout_ms = kHangGuardMs);
  void close();

 private:
  int fd_ = -1;
  std::string buffered_;
};

// The body of a reply read by RawClient.
std::string body_of(const std::string& reply);

// WebSocket pieces for the tests: the handshake request, the head of the answer, one
// small masked client frame, and one small server frame (opcode -1 on failure).
std::string ws_handshake(const std::string& target);
std::string read_head(RawClient& c, int timeout_ms = kHangGuardMs);
std::string ws_frame(int opcode, const std::string& payload);
std::pair<int, std::string> ws_read(RawClient& c, int timeout_ms = kHangGuardMs);

// Runs curl with the arguments (no shell) and returns what it wrote on standard output.
std::string run_curl(const std::vector<std::string>& args);

}  // namespace gwtest
