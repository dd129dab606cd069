// The control line of a simulated peer: one TCP connection, opened on first use, that
// carries a line out and reads one line back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace nktest {

class PeerControl {
 public:
  PeerControl() = default;
  PeerControl(const PeerControl&) = delete;
  PeerControl& operator=(const PeerControl&) = delete;
  ~PeerControl() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends `line` to the peer listening on `port` and answers its reply line ("ERR connect"
  // when the peer cannot be reached).
  std::string ask(int port, const std::string& line) {
    if (fd_ < 0) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return "ERR connect";
      }
    }
    const std::string l = line + "\n";
    send(fd_, l.data(), l.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (recv(fd_, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  int fd_ = -1;
};

}  // namespace nktest
