// Shared pieces of the proxy tests: an echo server behind the proxy and a probe loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "child_process.h"
#include "nkproxy/Proxy.h"
#include "obl/obl.h"
#include "testsupport/sockets.h"
#include "yst/yst.h"

namespace nktest {

// Accepts connections on loopback and echoes each one until it closes.
class EchoServer {
 public:
  EchoServer() {
    listen_ = testsupport::listen_loopback(16, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        char b[4096];
        for (;;) {
          ssize_t n = recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        close(c);
      }).detach();
    }
  }
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Probes until the result is not 1, for at most timeoutMs of real time.
inline int probe_until_done(Proxy* p, int timeoutMs = 8000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    int r = Proxy_Probe(p);
    if (r != 1) return r;
    OBL_Sleep(2);
  }
  return 1;
}

// Sends a line through the tunnel and expects it back from the echo server.
inline bool echoes(int sock, const std::string& text = "ping through the tunnel\n") {
  if (OBL_SetNonBlock(sock, 0) != 0) return false;
  if (send(sock, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;  // guards a hang only
    char b[256];
    ssize_t n = recv(sock, b, sizeof b, 0);
    if (n <= 0) return false;
    got.append(b, static_cast<size_t>(n));
  }
  return got == text;
}

struct YstScope {
  YstScope() { YST_Startup(); }
  ~YstScope() { YST_Cleanup(); }
};

}  // namespace nktest
