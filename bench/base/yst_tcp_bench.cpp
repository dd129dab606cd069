// Loopback TCP throughput of the non-blocking stream helpers (1400-byte sends, progress
// counters, poll when the socket refuses) against a plain blocking send/recv loop.
//
// Both run on sockets made by the OS layer, whose 64 KiB buffers stall on loopback: its
// 64 KiB segments make the receiver wait for a whole segment's room before it opens its
// window, and the sender falls back on zero-window probes (a few hundred bytes per probe,
// the probes backing off). A network interface's segments are 1.5 KiB, so the test
// connection gets buffers that loopback's segments fit; and a watchdog ends a run that
// makes no progress for 10 s, so the program always ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "yst/yst.h"

namespace {

constexpr int kLoopbackBuffer = 4 << 20;

struct Conn {
  int tx = -1, rx = -1;
  Conn() {
    int ls = OBL_TCPListen(0, 1);
    uint16_t port = 0;
    OBL_TCPGetLocalAddr(ls, nullptr, &port);
    tx = OBL_TCPConnect(htonl(INADDR_LOOPBACK), port, 5);
    rx = OBL_TCPAcceptTimeout(ls, 5);
    close(ls);
    for (int fd : {tx, rx}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLoopbackBuffer, sizeof kLoopbackBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kLoopbackBuffer, sizeof kLoopbackBuffer);
    }
  }
  ~Conn() {
    close(tx);
    close(rx);
  }
};

// Ends a run that has received nothing for 10 s: both sockets are shut down, so that the
// reader sees the close and the sender's next send fails.
class Watchdog {
 public:
  Watchdog(Conn& c, const std::atomic<int64_t>& received)
      : thread_([this, &c, &received] {
          int64_t seen = -1;
          auto last = std::chrono::steady_clock::now();
          while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t now_seen = received.load();
            if (now_seen != seen) {
              seen = now_seen;
              last = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(10)) {
              fired_ = true;
              shutdown(c.tx, SHUT_RDWR);
              shutdown(c.rx, SHUT_RDWR);
              return;
            }
          }
        }) {}
  ~Watchdog() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> done_{false}, fired_{false};
  std::thread thread_;
};

void wait_for(int fd, short ev) {
  pollfd p{fd, ev, 0};
  poll(&p, 1, 100);
}

int quiet(const char*, va_list) { return 0; }  // socket log lines would swamp the results

void BM_StreamHelpers(benchmark::State& state) {
  OBL_SetPrintHook(quiet);
  const int msg = static_cast<int>(state.range(0));
  Conn c;
  OBL_SetNonBlock(c.tx, 1);
  OBL_SetNonBlock(c.rx, 1);
  std::vector<char> out(static_cast<size_t>(msg), 'b');
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<char> in(static_cast<size_t>(msg));
    int progress = 0;
    for (;;) {
      int r = YST_TCPRecvDataNB(c.rx, in.data(), &progress, msg);
      if (r < 0) return;
      if (r == 0) received.fetch_add(1, std::memory_order_relaxed);
      if (r == 1) wait_for(c.rx, POLLIN);
    }
  });
  Watchdog watchdog(c, received);
  int64_t sent = 0;
  bool failed = false;
  for (auto _ : state) {
    int progress = 0;
    for (int r; !failed && (r = YST_TCPSendDataNB(c.tx, out.data(), &progress, msg)) != 0;) {
      if (r < 0)
        failed = true;
      else
        wait_for(c.tx, POLLOUT);
    }
    if (failed) break;
    ++sent;
  }
  shutdown(c.tx, SHUT_WR);
  reader.join();
  watchdog.stop();
  if (watchdog.fired())
    state.SkipWithError("no progress for 10 s");
  else if (failed)
    state.SkipWithError("send failed");
  else if (received.load() != sent)
    state.SkipWithError("messages lost");
  state.SetBytesProcessed(sent * msg);
}

void BM_PlainSendRecv(benchmark::State& state) {
  OBL_SetPrintHook(quiet);
  const int msg = static_cast<int>(state.range(0));
  Conn c;
  std::vector<char> out(static_cast<size_t>(msg), 'p');
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<char> in(static_cast<size_t>(msg));
    for (;;) {
      int got = 0;
      while (got < msg) {
        ssize_t n = recv(c.rx, in.data() + got, static_cast<size_t>(msg - got), 0);
        if (n <= 0) return;
        got += static_cast<int>(n);
      }
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  Watchdog watchdog(c, received);
  int64_t sent = 0;
  bool failed = false;
  for (auto _ : state) {
    int done = 0;
    while (done < msg) {
      ssize_t n = send(c.tx, out.data() + done, static_cast<size_t>(msg - done), MSG_NOSIGNAL);
      if (n <= 0) {
        failed = true;
        break;
      }
      done += static_cast<int>(n);
    }
    if (failed) break;
    ++sent;
  }
  shutdown(c.tx, SHUT_WR);
  reader.join();
  watchdog.stop();
  if (watchdog.fired())
    state.SkipWithError("no progress for 10 s");
  else if (failed)
    state.SkipWithError("send failed");
  else if (received.load() != sent)
    state.SkipWithError("messages lost");
  state.SetBytesProcessed(sent * msg);
}

BENCHMARK(BM_StreamHelpers)->Arg(1400)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainSendRecv)->Arg(1400)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
