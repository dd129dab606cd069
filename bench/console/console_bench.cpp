// The log console under load: log lines per second with an authenticated console client
// reading everything, against the same logging with the console open and no client (the
// lines then go to the log ring buffer); and the delay from a log call to its last byte at
// the client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "obl/obl.h"
#include "testsupport/sockets.h"
#include "yst/yst.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace {

const char* kPassword = "Pa55word";
unsigned short g_port = 0;

unsigned short free_port() { return static_cast<unsigned short>(testsupport::free_tcp_port()); }

// An authenticated console client whose reader thread takes everything and counts the
// line ends it has seen.
class Client {
 public:
  Client() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    read_until("system has running for: ");
    read_until(".\r\n");
    send(fd_, kPassword, 8, 0);
    read_until("YST:>");
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        uint64_t ends = 0;
        for (ssize_t i = 0; i < n; ++i) ends += buf[i] == '\n';
        lineEnds_.fetch_add(ends, std::memory_order_release);
      }
    });
  }
  ~Client() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
  }

  uint64_t lineEnds() const { return lineEnds_.load(std::memory_order_acquire); }

 private:
  void read_until(const char* token) {
    std::string got;
    char c;
    while (got.find(token) == std::string::npos && recv(fd_, &c, 1, 0) == 1) got.push_back(c);
  }

  int fd_ = -1;
  std::thread reader_;
  std::atomic<uint64_t> lineEnds_{0};
};

Client* g_client = nullptr;

void attach_client(const benchmark::State&) { g_client = new Client; }
void detach_client(const benchmark::State&) {
  delete g_client;
  g_client = nullptr;
  YSTLog_CloseClient();
}

const char* kText = "play %d: frame %d queued, %s\r\n";

// Lines logged as fast as the threads can. Without a client they go to the log ring buffer
// (or, with the ring off, nowhere: formatting and locking only); with a client they go into
// its queue and out on its socket (BM_LinesDelivered times their arrival).
void BM_LogLines(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) xprintf(kText, state.thread_index(), ++i, "key frame 1920x1080");
  state.SetItemsProcessed(state.iterations());
}

void with_ring(const benchmark::State&) { ystlog::enable_buffer(true); }
void without_ring(const benchmark::State&) { ystlog::enable_buffer(false); }

BENCHMARK(BM_LogLines)->Name("BM_LogLines/no_client_ring")->Setup(with_ring)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogLines)
    ->Name("BM_LogLines/no_client_nowhere")
    ->Setup(without_ring)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LogLines)
    ->Name("BM_LogLines/client")
    ->Setup(attach_client)
    ->Teardown(detach_client)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Batches of 1000 lines from one thread, timed until the client has the last of them:
// the rate the client really receives.
void BM_LinesDelivered(benchmark::State& state) {
  constexpr int kBatch = 1000;
  int i = 0;
  for (auto _ : state) {
    const uint64_t want = g_client->lineEnds() + kBatch;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kBatch; ++n) xprintf(kText, 0, ++i, "key frame 1920x1080");
    const auto end = start + std::chrono::seconds(10);
    while (g_client->lineEnds() < want && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    if (g_client->lineEnds() < want) {
      state.SkipWithError("lines lost on the way to the client");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LinesDelivered)->Setup(attach_client)->Teardown(detach_client)->UseManualTime();

// From the call to the last byte of its line at the client.
void BM_CallToClient(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t before = g_client->lineEnds();
    const auto start = std::chrono::steady_clock::now();
    xprintf(kText, 0, 1, "key frame 1920x1080");
    while (g_client->lineEnds() == before) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_CallToClient)->Setup(attach_client)->Teardown(detach_client)->UseManualTime();

int quiet(const char*, va_list) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  YST_Startup();
  OBL_SetPrintHook(quiet);  // the socket layer's own lines stay out of the figures
  YSTLog_SetPassword(kPassword);
  YSTLog_SetListenAddr("127.0.0.1");
  for (int i = 0; i < 20 && !g_port; ++i) {
    const unsigned short p = free_port();
    if (YSTLog_Open(p, nullptr, nullptr, nullptr, nullptr)) g_port = p;
  }
  if (!g_port) return 1;
  benchmark::RunSpecifiedBenchmarks();
  YSTLog_Close();
  YST_Cleanup();
  return 0;
}
