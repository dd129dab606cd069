// Loopback TCP throughput of the non-blocking stream helpers (1400-byte sends, progress
// counters, poll when the socket refuses) against a plain blocking send/recv loop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "yst/yst.h"

namespace {

struct Conn {
  int tx = -1, rx = -1;
  Conn() {
    int ls = OBL_TCPListen(0, 1);
    uint16_t port = 0;
    OBL_TCPGetLocalAddr(ls, nullptr, &port);
    tx = OBL_TCPConnect(htonl(INADDR_LOOPBACK), port, 5);
    rx = OBL_TCPAcceptTimeout(ls, 5);
    close(ls);
  }
  ~Conn() {
    close(tx);
    close(rx);
  }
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
  int64_t sent = 0;
  for (auto _ : state) {
    int progress = 0;
    for (int r; (r = YST_TCPSendDataNB(c.tx, out.data(), &progress, msg)) != 0;) {
      if (r < 0) state.SkipWithError("send failed");
      wait_for(c.tx, POLLOUT);
    }
    ++sent;
  }
  shutdown(c.tx, SHUT_WR);
  reader.join();
  if (received.load() != sent) state.SkipWithError("messages lost");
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
  int64_t sent = 0;
  for (auto _ : state) {
    int done = 0;
    while (done < msg) {
      ssize_t n = send(c.tx, out.data() + done, static_cast<size_t>(msg - done), MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      done += static_cast<int>(n);
    }
    ++sent;
  }
  shutdown(c.tx, SHUT_WR);
  reader.join();
  if (received.load() != sent) state.SkipWithError("messages lost");
  state.SetBytesProcessed(sent * msg);
}

BENCHMARK(BM_StreamHelpers)->Arg(1400)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainSendRecv)->Arg(1400)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
