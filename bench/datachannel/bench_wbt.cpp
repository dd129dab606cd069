// Receiving a 1080p clip through a TCP data channel as fast as possible, against a plain
// TCP read loop of the same bytes in the same run. A sender thread writes the clip's
// packet stream over loopback once per iteration; the receiver takes every frame. Both
// loops share the one sender, so their wall times land near each other by construction:
// the receiving thread's CPU time (the "CPU" column) is what tells them apart, and the
// ratio of its medians is printed at the end. A third loop, the same receive calls that also
// put each frame's bytes together (the least a receiver of frames does), shows how much of
// the difference the wire's layout itself asks for; a fourth, reads scattered straight into
// the frames by a receiver that knows the clip, what receiving without the copy costs. Run with --benchmark_repetitions
// and
// --benchmark_enable_random_interleaving.
//
// WBT_BENCH_CLIP=<records> selects the clip (bench/datachannel/make_clip_records.py);
// without it, 250 frames of 1080p sizes (a 256 KiB key frame every 25, 40 KiB otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../cpu_ratio.h"
#include "testsupport/bench_clip.h"
#include "wbt/wbt.h"

namespace {

using testsupport::Bytes;

// The clip as the relay puts it on the wire: frame header and frame, in packets of at
// most 1392 payload bytes.
Bytes wire_stream(const std::vector<Bytes>& frames) {
  Bytes out;
  std::uint16_t no = 0;
  for (const Bytes& f : frames) {
    Bytes s = {0xFF, 0xFF, static_cast<std::uint8_t>(no), static_cast<std::uint8_t>(no >> 8), 0, 0, 0, 1};
    s.insert(s.end(), f.begin(), f.end());
    for (std::size_t at = 0; at < s.size(); at += 1392) {
      const std::size_t n = std::min<std::size_t>(1392, s.size() - at);
      const std::uint8_t h[8] = {2,
                                 10,
                                 at == 0,
                                 at + n == s.size(),
                                 f[8] != 0,
                                 0,
                                 static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n)};
      out.insert(out.end(), h, h + 8);
      out.insert(out.end(), s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n));
    }
    ++no;
  }
  return out;
}

const std::vector<Bytes>& clip() {
  static const std::vector<Bytes> frames = testsupport::bench_clip_frames();
  return frames;
}
const Bytes& stream() {
  static const Bytes s = wire_stream(clip());
  return s;
}

// A loopback connection whose far end sends the stream once per request.
class Sender {
 public:
  Sender() {
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lst, 1);
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    receiver_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(receiver_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sender_ = accept(lst, nullptr, nullptr);
    close(lst);
    thread_ = std::thread([this] { loop(); });
  }
  ~Sender() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown(sender_, SHUT_RDWR);
    thread_.join();
    close(sender_);
    if (receiver_ >= 0) close(receiver_);
  }
  void request() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++requested_;
    }
    cv_.notify_all();
  }
  int receiver() const { return receiver_; }
  void release_receiver() { receiver_ = -1; }  // a channel took it over

 private:
  void loop() {
    const Bytes& s = stream();
    for (;;) {
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return stop_ || requested_ > 0; });
        if (stop_) return;
        --requested_;
      }
      std::size_t at = 0;
      while (at < s.size()) {
        const ssize_t n = send(sender_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    }
  }
  int sender_ = -1, receiver_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int requested_ = 0;
  bool stop_ = false;
};

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 100);
}

void BM_WbtRecvClip(benchmark::State& state) {
  WBT_StartUp();
  Sender sender;
  const int fd = sender.receiver();
  hWBT h = WBT_CreateWithoutChat(fd, "bench");
  sender.release_receiver();
  Bytes buf(4 << 20);
  const std::size_t frames = clip().size();
  for (auto _ : state) {
    sender.request();
    std::size_t got = 0;
    while (got < frames) {
      int len = static_cast<int>(buf.size()), type = 0, key = 0;
      std::uint16_t no = 0;
      const int r = WBT_RecvFrame(h, buf.data(), &len, &type, &key, &no);
      if (r == 0) {
        ++got;
      } else if (r == 1) {
        wait_readable(fd);
      } else {
        state.SkipWithError("channel failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
  state.counters["frames"] = static_cast<double>(frames);
  WBT_Close(h);
  WBT_CleanUp();
}

void BM_PlainRecvClip(benchmark::State& state) {
  Sender sender;
  const int fd = sender.receiver();
  Bytes buf(64 * 1024);
  for (auto _ : state) {
    sender.request();
    std::size_t left = stream().size();
    while (left > 0) {
      const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), left), MSG_DONTWAIT);
      if (n > 0) {
        left -= static_cast<std::size_t>(n);
      } else if (n < 0) {
        wait_readable(fd);
      } else {
        state.SkipWithError("closed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

// The least a receiver of frames does with this wire: the same receive calls, each piece's
// header read for its length and flags and its payload copied once into its frame, so that
// each frame's bytes lie together when its last piece is in. No check, no handing out.
void BM_PlainFramesClip(benchmark::State& state) {
  Sender sender;
  const int fd = sender.receiver();
  Bytes buf(64 * 1024), frame(4 << 20);
  std::uint8_t head[8];
  std::size_t frames = 0;
  for (auto _ : state) {
    sender.request();
    std::size_t left = stream().size(), head_got = 0, payload = 0, at = 0;
    bool last = false;
    while (left > 0) {
      const ssize_t n = recv(fd, buf.data(), std::min(buf.size(), left), MSG_DONTWAIT);
      if (n == 0) {
        state.SkipWithError("closed");
        break;
      }
      if (n < 0) {
        wait_readable(fd);
        continue;
      }
      left -= static_cast<std::size_t>(n);
      const std::uint8_t* p = buf.data();
      std::size_t have = static_cast<std::size_t>(n);
      while (have > 0) {
        if (payload == 0) {
          const std::size_t h = std::min(have, 8 - head_got);
          std::memcpy(head + head_got, p, h);
          head_got += h, p += h, have -= h;
          if (head_got < 8) break;
          head_got = 0;
          payload = static_cast<std::size_t>(head[6]) << 8 | head[7];
          if (head[2]) at = 0;
          last = head[3] != 0;
          continue;
        }
        const std::size_t take = std::min(have, payload);
        std::memcpy(frame.data() + at, p, take);
        at += take, p += take, have -= take, payload -= take;
        if (payload == 0 && last) ++frames;
      }
    }
  }
  benchmark::DoNotOptimize(frames);
  benchmark::DoNotOptimize(frame.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

// The best a receiver that scatters each read could do: it knows the clip, so every
// receive call (up to 64 KiB, as above) puts each header aside and each payload straight at
// its place in its frame (two frames' room, taking turns), with no copy, no fix-up and no
// check. It shows what the kernel's copy costs when a read is cut into two parts per piece.
void BM_PlainScatterClip(benchmark::State& state) {
  Sender sender;
  const int fd = sender.receiver();
  Bytes frames(4 << 20);
  std::uint8_t head[8];
  // Where each run of the stream's bytes goes.
  std::vector<iovec> runs;
  {
    const Bytes& s = stream();
    std::size_t at = 0, k = 0;
    while (at < s.size()) {
      std::size_t put = 0;
      std::uint8_t* base = frames.data() + (k % 2) * (frames.size() / 2);
      for (bool last = false; !last;) {
        const std::size_t n = static_cast<std::size_t>(s[at + 6]) << 8 | s[at + 7];
        last = s[at + 3] != 0;
        runs.push_back({head, 8});
        runs.push_back({base + put, n});
        put += n;
        at += 8 + n;
      }
      ++k;
    }
  }
  std::vector<iovec> parts;
  for (auto _ : state) {
    sender.request();
    std::size_t left = stream().size(), run = 0, run_at = 0;
    while (left > 0) {
      parts.clear();
      std::size_t asked = 0;
      for (std::size_t r = run, off = run_at; r < runs.size() && asked < 64 * 1024; ++r, off = 0) {
        const std::size_t n = std::min(runs[r].iov_len - off, 64 * 1024 - asked);
        parts.push_back({static_cast<std::uint8_t*>(runs[r].iov_base) + off, n});
        asked += n;
      }
      msghdr msg{};
      msg.msg_iov = parts.data();
      msg.msg_iovlen = parts.size();
      const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n == 0) {
        state.SkipWithError("closed");
        break;
      }
      if (n < 0) {
        wait_readable(fd);
        continue;
      }
      left -= static_cast<std::size_t>(n);
      for (std::size_t got = static_cast<std::size_t>(n); got > 0;) {
        const std::size_t take = std::min(got, runs[run].iov_len - run_at);
        got -= take, run_at += take;
        if (run_at == runs[run].iov_len) ++run, run_at = 0;
      }
    }
  }
  benchmark::DoNotOptimize(frames.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

BENCHMARK(BM_PlainRecvClip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScatterClip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFramesClip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WbtRecvClip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CpuRatioReporter reporter({
      {"of the receiving thread, plain / channel", "BM_PlainRecvClip/real_time", "BM_WbtRecvClip/real_time"},
      {"of the receiving thread, plain with frames / channel", "BM_PlainFramesClip/real_time",
       "BM_WbtRecvClip/real_time"},
      {"of the receiving thread, plain / plain with frames", "BM_PlainRecvClip/real_time",
       "BM_PlainFramesClip/real_time"},
      {"of the receiving thread, plain / plain scattered", "BM_PlainRecvClip/real_time",
       "BM_PlainScatterClip/real_time"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
