// UDP channels against the TCP channel, same clip, same run.
//
// BM_ClipOverTcp / BM_ClipOverDeviceUdp: a 1080p clip sent as fast as the channel takes it
// by one channel and received by another over loopback (two TCP channels on a connected
// pair without Nagle; two device channels on two UDP sockets; both with the 512 KiB
// buffers the library gives its own device sockets). The sending and the receiving
// threads' CPU per clip are reported beside the wall time. Argument 0: no pacing and no flow control beyond the channel's
// own one frame in flight, so whatever the receiver does not read in time is lost (UDP has
// no back-pressure; a frame lost is counted). Argument N > 0: the sender keeps at most N KiB
// of frames ahead of what the receiver has taken (a window an application would keep with
// its own acknowledgements), which bounds what waits in the receive buffer.
//
// BM_SharedSocket64: 64 channels on the library's shared socket opened at an in-process
// relay, which then sends whole-frame datagrams to all of them in turn, keeping at most a
// window of datagrams outstanding; one thread steps the 64 channels and takes every frame.
// Datagrams per second and the receiving thread's CPU time per datagram.
//
// WBT_BENCH_CLIP=<records> selects the clip (bench/datachannel/make_clip_records.py);
// without it, 250 frames of 1080p sizes (a 256 KiB key frame every 25, 40 KiB otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "testsupport/bench_clip.h"
#include "wbt/wbt.h"

namespace {

using testsupport::Bytes;
using Clock = std::chrono::steady_clock;

const std::vector<Bytes>& clip() {
  static const std::vector<Bytes> frames = testsupport::bench_clip_frames();
  return frames;
}

std::int64_t clip_bytes() {
  std::int64_t n = 0;
  for (const Bytes& f : clip()) n += static_cast<std::int64_t>(f.size());
  return n;
}

sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, 5);
}

double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the sending threads and of the receiving thread, summed over a benchmark's
// iterations.
double g_sender_cpu = 0;
double g_receiver_cpu = 0;

// Sends the clip on `tx` (then an end of stream) while this thread takes frames from `rx`
// until the end of stream or a second without frames; with a window, the sender waits while
// more than `window` bytes are ahead of the receiver. Frames taken, or -1 on a failure.
long run_clip(hWBT tx, int tx_fd, hWBT rx, int rx_fd, std::int64_t window = 0) {
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> taken{0};
  std::thread sender([&] {
    const double cpu0 = thread_cpu_seconds();
    std::uint16_t no = 0;
    std::int64_t sent = 0;
    for (const Bytes& f : clip()) {
      sent += static_cast<std::int64_t>(f.size());
      while (window > 0 && sent - taken.load(std::memory_order_acquire) > window && !failed) std::this_thread::yield();
      int r;
      while ((r = WBT_SendFrame(tx, f.data(), static_cast<int>(f.size()), WBT_FRAME_VIDEO, no)) == 1)
        wait_fd(tx_fd, POLLOUT);
      if (r != 0) {
        failed = true;
        return;
      }
      ++no;
    }
    // Until the last pieces and the end of stream are out: the channel asks to wait for
    // room to write while anything of its own waits to be sent.
    WBT_SendEmptyPacket(tx);
    for (int i = 0; i < 100000; ++i) {
      WBT_Run(tx);
      int fd = -1, events = 0;
      if (WBT_GetPollInfo(tx, &fd, &events) != 0 || !(events & WBT_WAIT_WRITE)) break;
      wait_fd(tx_fd, POLLOUT);
    }
    g_sender_cpu += thread_cpu_seconds() - cpu0;
  });
  const double receiver_cpu0 = thread_cpu_seconds();
  Bytes buf(4 << 20);
  long got = 0;
  auto last = Clock::now();
  for (;;) {
    int len = static_cast<int>(buf.size()), type = 0, key = 0;
    std::uint16_t no = 0;
    const int r = WBT_RecvFrame(rx, buf.data(), &len, &type, &key, &no);
    if (r == 0) {
      ++got;
      taken.fetch_add(len, std::memory_order_release);
      last = Clock::now();
    } else if (r == 1) {
      if (Clock::now() - last > std::chrono::seconds(1)) {
        failed = got == 0;
        break;
      }
      wait_fd(rx_fd, POLLIN);
    } else {
      if (r != 3) failed = true;
      break;
    }
  }
  // A sender still waiting on a window that lost frames never fills gives up here.
  taken.store(INT64_MAX / 2);
  g_receiver_cpu += thread_cpu_seconds() - receiver_cpu0;
  sender.join();
  return failed ? -1 : got;
}

void report(benchmark::State& state, long frames, long lost) {
  state.SetBytesProcessed(state.iterations() * clip_bytes());
  state.counters["sender_cpu_ms"] = g_sender_cpu * 1e3 / static_cast<double>(state.iterations());
  g_sender_cpu = 0;
  state.counters["receiver_cpu_ms"] = g_receiver_cpu * 1e3 / static_cast<double>(state.iterations());
  g_receiver_cpu = 0;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["lost/clip"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
}

void BM_ClipOverTcp(benchmark::State& state) {
  WBT_StartUp();
  const int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback();
  bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lst, 1);
  a = loopback(port_of(lst));
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int s = accept(lst, nullptr, nullptr);
  close(lst);
  // As the OS layer's own TCP sockets: no Nagle delay on a clip's last small packet.
  int on = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  hWBT tx = WBT_CreateWithoutChat(c, "bench");
  hWBT rx = WBT_CreateWithoutChat(s, "bench");
  // The same buffers as the device channels below, so that neither side has more room.
  for (hWBT h : {tx, rx}) {
    WBT_SetRecvBufferSize(h, 524288);
    WBT_SetSendBufferSize(h, 524288);
  }
  long frames = 0, lost = 0;
  for (auto _ : state) {
    const long got = run_clip(tx, c, rx, s);
    if (got < 0) {
      state.SkipWithError("channel failed");
      break;
    }
    frames = got;
    lost += static_cast<long>(clip().size()) - got;
  }
  report(state, frames, lost);
  WBT_Close(tx);
  WBT_Close(rx);
  WBT_CleanUp();
}

void BM_ClipOverDeviceUdp(benchmark::State& state) {
  WBT_StartUp();
  int fd[2];
  for (int& f : fd) {
    f = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback();
    bind(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  hWBT tx = WBT_CreateByUDP2DeviceWithoutChat(fd[0], "127.0.0.1", port_of(fd[1]), htonl(7));
  hWBT rx = WBT_CreateByUDP2DeviceWithoutChat(fd[1], "127.0.0.1", port_of(fd[0]), htonl(7));
  // The buffers a device channel of the library's own gives its socket.
  for (hWBT h : {tx, rx}) {
    WBT_SetRecvBufferSize(h, 524288);
    WBT_SetSendBufferSize(h, 524288);
  }
  long frames = 0, lost = 0;
  for (auto _ : state) {
    const long got = run_clip(tx, fd[0], rx, fd[1], state.range(0) * 1024);
    if (got < 0) {
      state.SkipWithError("channel failed");
      break;
    }
    frames = got;
    lost += static_cast<long>(clip().size()) - got;
  }
  report(state, frames, lost);
  WBT_Close(tx);
  WBT_Close(rx);
  WBT_CleanUp();
}

// The relay side of BM_SharedSocket64: answers the set-up of every channel, then sends
// whole-frame datagrams to them in turn, at most `window` ahead of what was taken.
class Relay {
 public:
  static constexpr int kChannels = 64;
  static constexpr int kWindow = 512;
  static constexpr std::size_t kFrame = 1000;  // bytes of frame per datagram (1024 with heads)

  Relay() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback();
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~Relay() { close(fd_); }
  std::uint16_t port() const { return port_of(fd_); }

  // Answers requests until every channel has its session.
  void answer_all() {
    char buf[2048];
    int answered = 0;
    while (answered < kChannels) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      wait_fd(fd_, POLLIN);
      const ssize_t n = recvfrom(fd_, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || std::strncmp(buf, "<UCReq", 6) != 0) continue;
      buf[n] = 0;
      const char* t = std::strstr(buf, "Token=\"");
      if (!t) continue;
      const int ch = std::atoi(t + 8);  // tokens are "c<number>"
      client_ = from;
      const std::string rsp = "<UCRsp Token=\"c" + std::to_string(ch) + "\" ErrorCode=\"0\" SessionID=\"" +
                              std::to_string(1000 + ch) + "\" AliveInterval=\"60\" TimeOutInterval=\"60\"/>";
      sendto(fd_, rsp.data(), rsp.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      ++answered;
    }
  }

  // Sends `count` datagrams round the channels, never more than the window ahead of `taken`.
  void stream(long count, const std::atomic<long>& taken) {
    Bytes d(16 + 8 + kFrame, 0);
    std::memcpy(d.data(), "UDD1", 4);
    const std::uint8_t head[8] = {
        2, 10, 1, 1, 1, 0, static_cast<std::uint8_t>((8 + kFrame) >> 8), static_cast<std::uint8_t>(8 + kFrame)};
    std::memcpy(d.data() + 8, head, 8);
    const std::uint8_t fh[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 1};
    std::memcpy(d.data() + 16, fh, 8);
    for (long i = 0; i < count; ++i) {
      while (i - taken.load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
      const std::uint32_t sid = 1000 + static_cast<std::uint32_t>(i % kChannels);
      d[4] = static_cast<std::uint8_t>(sid >> 24), d[5] = static_cast<std::uint8_t>(sid >> 16);
      d[6] = static_cast<std::uint8_t>(sid >> 8), d[7] = static_cast<std::uint8_t>(sid);
      d[18] = static_cast<std::uint8_t>(i), d[19] = static_cast<std::uint8_t>(i >> 8);
      sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in client_{};
};

void BM_SharedSocket64(benchmark::State& state) {
  WBT_StartUp();
  Relay relay;
  std::vector<hWBT> chans(Relay::kChannels);
  for (int i = 0; i < Relay::kChannels; ++i) {
    std::string token = "c";
    token += std::to_string(i);
    WBT_CreateByUDP("127.0.0.1", relay.port(), token.c_str(), nullptr, nullptr, &chans[i]);
  }
  std::thread answers([&] { relay.answer_all(); });
  for (bool pending = true; pending;) {
    pending = false;
    for (hWBT h : chans) pending |= WBT_GetConnectStatus(h) != 0;
  }
  answers.join();
  const long per_iteration = 20000;
  Bytes buf(4096);
  double cpu = 0;
  long lost = 0;
  for (auto _ : state) {
    std::atomic<long> taken{0};
    std::thread sender([&] { relay.stream(per_iteration, taken); });
    const double cpu0 = thread_cpu_seconds();
    auto last = Clock::now();
    while (taken.load() < per_iteration && Clock::now() - last < std::chrono::seconds(1)) {
      for (hWBT h : chans) {
        int len = static_cast<int>(buf.size()), type = 0, key = 0;
        std::uint16_t no = 0;
        while (WBT_RecvFrame(h, buf.data(), &len, &type, &key, &no) == 0) {
          taken.fetch_add(1, std::memory_order_relaxed);
          last = Clock::now();
          len = static_cast<int>(buf.size());
        }
      }
    }
    cpu += thread_cpu_seconds() - cpu0;
    lost += per_iteration - taken.load();
    // A stalled window (datagrams lost) lets the sender finish.
    taken.store(per_iteration + Relay::kWindow);
    sender.join();
  }
  const double datagrams = static_cast<double>(state.iterations() * per_iteration);
  state.counters["datagrams/s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
  state.counters["cpu_us/datagram"] = cpu * 1e6 / datagrams;
  state.counters["lost"] = static_cast<double>(lost);
  state.SetBytesProcessed(state.iterations() * per_iteration * static_cast<std::int64_t>(Relay::kFrame));
  for (hWBT h : chans) WBT_Close(h);
  WBT_CleanUp();
}

BENCHMARK(BM_ClipOverTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipOverDeviceUdp)->Arg(0)->Arg(384)->Arg(560)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedSocket64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
