// One camera pushed through the producer on a Wired data channel, against the same frames
// sent with WBT_SendFrame directly, in the same run; the audio packing per frame; and the
// CPU of one camera pushed at its real pace.
//
// Both roads send to the same in-process sink over loopback TCP (it answers the channel's
// request and reads everything) with the same data channel code: the producer's own copy.
// Direct: frames with their heads made beforehand (the 40-byte video head; G.711 packed into
// 516-byte media audio frames), WBT_SendFrame until it takes each. Producer: the encoded
// pictures and voice frames through ZRP_WriteVideoFrame and ZRP_WriteAudioFrame (head built,
// audio packed and sent on the video input's channel), retried while they answer 1 (after a
// 50 us pause on both roads, so that a busy socket costs no spin). CPU is
// the sending thread's own (CLOCK_THREAD_CPUTIME_ID), per frame written (pictures and audio
// frames alike); median of the repeats, the two roads alternated, and the median of each
// repeat's own ratio. The sending thread runs on the first CPU the process may use, the sink
// on the second (choose them with taskset).
//
// Media: /usr/bin/python3 bench/producer/make_camera.py /tmp/cam.video /tmp/cam.audio 10
// Usage: bench_zrp_media VIDEO.rec AUDIO.rec [repeats=7] [real-time seconds=10]
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "media/audio_frame.h"
#include "media/video_frame.h"
#include "push/audio_packer.h"
#include "push/push.h"
#include "testsupport/sockets.h"
#include "wbt/wbt.h"
#include "zrp/ZRP.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::vector<Bytes> read_records(const std::string& path) {
  std::vector<Bytes> out;
  std::ifstream in(path, std::ios::binary);
  uint8_t len[4];
  while (in.read(reinterpret_cast<char*>(len), 4)) {
    Bytes b(len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24);
    if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()))) break;
    out.push_back(std::move(b));
  }
  return out;
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The first two CPUs the process may use: the sending thread runs on the first and the
// sink on the second, so that the kernel's loopback work falls the same way in every repeat
// (left to the scheduler, it moved the CPU per frame by a factor of three between repeats).
int allowed_cpu(int nth) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set) && seen++ == nth) return c;
  return -1;
}

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Takes channels: reads the request, answers 0, reads everything until the peer goes.
class Sink {
 public:
  Sink() {
    int port = -1;
    fd_ = testsupport::listen_loopback(8, port);
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  double cpu() const { return cpu_.load(); }

 private:
  void serve() {
    pin_to(sink_cpu_);
    std::vector<std::thread> conns;
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([this, c] { take(c); });
    }
    for (auto& t : conns) t.join();
  }
  void take(int c) {
    pin_to(sink_cpu_);
    const double c0 = thread_cpu();
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    const size_t at = head.find("Content-Length: ");
    size_t body = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    std::vector<char> buf(1 << 16);
    while (body > 0) {
      const ssize_t n = recv(c, buf.data(), std::min(body, buf.size()), 0);
      if (n <= 0) break;
      body -= static_cast<size_t>(n);
    }
    const char ok = 0;
    send(c, &ok, 1, MSG_NOSIGNAL);
    while (recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    close(c);
    double expected = cpu_.load();
    while (!cpu_.compare_exchange_weak(expected, expected + thread_cpu() - c0)) {
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  const int sink_cpu_ = allowed_cpu(1);
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

struct Camera {
  std::vector<Bytes> pictures;  // key flag byte + access unit
  std::vector<Bytes> voice;     // G.711 A-law voice frames, 60 ms
  // The same as ready frames for the direct road.
  std::vector<Bytes> videoFrames, audioFrames;

  // Writes in time order: picture i at 40 i ms, audio frame j at 60 j ms.
  template <class V, class A>
  void each(V video, A audio) const {
    size_t i = 0, j = 0;
    while (i < pictures.size() || j < voice.size()) {
      if (j >= voice.size() || (i < pictures.size() && i * 40 <= j * 60))
        video(i++);
      else
        audio(j++);
    }
  }
  size_t frames() const { return pictures.size() + voice.size(); }
};

Camera load(const std::string& videoPath, const std::string& audioPath) {
  Camera c;
  c.pictures = read_records(videoPath);
  c.voice = read_records(audioPath);
  for (size_t i = 0; i < c.pictures.size(); ++i) {
    const Bytes& p = c.pictures[i];
    Bytes f(media::kVideoHeadTotal + p.size() - 1);
    media::build_producer_video_frame(f, {0, static_cast<uint32_t>(i * 40), p[0], 1920, 1080, 4},
                                      {p.data() + 1, p.size() - 1});
    c.videoFrames.push_back(std::move(f));
  }
  for (size_t j = 0; j < c.voice.size(); ++j) {
    zrp::push::AudioPacker packer;
    packer.add({c.voice[j], 3, static_cast<uint32_t>(j * 60), 100, 8000, 0}, [&](std::span<const uint8_t> k) {
      Bytes f(k.begin(), k.end());
      f[media::kKeyFlagOffset] = 0;
      c.audioFrames.push_back(std::move(f));
      return 0;
    });
  }
  return c;
}

// A connected channel to the sink (the producer's copy of the channel code).
hWBT connect_channel(uint16_t port) {
  hWBT h = nullptr;
  if (WBT_Create("127.0.0.1", port, "bench", nullptr, nullptr, nullptr, &h) != 0) return nullptr;
  int r = 1;
  for (int i = 0; i < 5000 && r == 1; ++i) {
    r = WBT_GetConnectStatus(h);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (r != 0) {
    WBT_Close(h);
    return nullptr;
  }
  return h;
}

// A road that finds its channel busy waits a little: the CPU measured is the work done,
// not a spin on the socket's back-pressure.
void wait_busy() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

int send_until_taken(hWBT h, const Bytes& f, int type, uint16_t no) {
  int r;
  while ((r = WBT_SendFrame(h, f.data(), static_cast<int>(f.size()), type, no)) == 1) wait_busy();
  return r;
}

// Direct road: CPU seconds of the sending thread for the whole camera.
double run_direct(const Camera& cam, uint16_t port) {
  hWBT h = connect_channel(port);
  if (!h) return -1;
  uint16_t vno = 0, ano = 0;
  bool ok = true;
  const double c0 = thread_cpu();
  cam.each([&](size_t i) { ok &= send_until_taken(h, cam.videoFrames[i], 1, vno++) == 0; },
           [&](size_t j) { ok &= send_until_taken(h, cam.audioFrames[j], 2, ano++) == 0; });
  while (WBT_SendFrame(h, cam.audioFrames[0].data(), 28, 2, 0) == 1) wait_busy();  // the last frame out
  const double cpu = thread_cpu() - c0;
  WBT_Close(h);
  return ok ? cpu : -1;
}

struct Producer {
  hZRP h = nullptr;
  explicit Producer(uint16_t port) {
    const unsigned char hash[16] = {}, ppw[64] = {};
    ZRP_Create("127.0.0.1", 1, "PU-BENCH", hash, 1, ppw, "D", "M", "S", "H", "V", 0, &h);
    ZRP_AddRes(h, "IV", "cam", "", 1);
    ZRP_SetVATransMode(h, 1);
    std::lock_guard<std::recursive_mutex> g(h->lock);
    zrp::Resource* iv = zrp::findResource(h, "IV", 0);
    iv->enableAudio = 1;
    // The channel as the push-mode command makes it, connected by the channel probe.
    hWBT w = nullptr;
    WBT_Create("127.0.0.1", port, "bench", nullptr, nullptr, nullptr, &w);
    iv->chan.wbt.reset(w);
  }
  ~Producer() { ZRP_Delete(h); }
  bool connect() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::recursive_mutex> g(h->lock);
        zrp::push::WBTM_Run(h);
        if (zrp::findResource(h, "IV", 0)->chan.ok) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int video(const Bytes& p, uint32_t ts) {
    int r;
    while ((r = ZRP_WriteVideoFrame(h, 0, p.data() + 1, static_cast<int>(p.size() - 1), 4, ts, p[0], 1920, 1080)) == 1)
      wait_busy();
    return r;
  }
  int audio(const Bytes& v, uint32_t ts) {
    return ZRP_WriteAudioFrame(h, 0, v.data(), static_cast<int>(v.size()), 3, ts, 100);
  }
  void run_step() {
    std::lock_guard<std::recursive_mutex> g(h->lock);
    zrp::push::WBTM_Run(h);
  }
};

double run_producer(const Camera& cam, uint16_t port) {
  Producer p(port);
  if (!p.connect()) return -1;
  bool ok = true;
  const double c0 = thread_cpu();
  cam.each([&](size_t i) { ok &= p.video(cam.pictures[i], static_cast<uint32_t>(i * 40)) == 0; },
           [&](size_t j) { ok &= p.audio(cam.voice[j], static_cast<uint32_t>(j * 60)) == 0; });
  hWBT w = zrp::findResource(p.h, "IV", 0)->chan.wbt.get();
  while (WBT_SendFrame(w, cam.audioFrames[0].data(), 28, 2, 0) == 1) wait_busy();
  const double cpu = thread_cpu() - c0;
  return ok ? cpu : -1;
}

// ns per frame through the packer (no sending).
double packing_ns(int codec, size_t frameLen) {
  zrp::push::AudioPacker p;
  Bytes f(frameLen, 0x55);
  const int n = 2000000;
  size_t packets = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    p.add({f, codec, static_cast<uint32_t>(i), 100, 8000, 0}, [&](std::span<const uint8_t> k) {
      packets += k.size();
      return 0;
    });
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  return packets ? ns : -1;
}

// One camera at its real pace: a writer thread (pictures every 40 ms, audio every 60 ms) and
// a run thread stepping the producer every 10 ms. CPU of both threads in % of one core.
double real_time(const Camera& cam, uint16_t port, int seconds) {
  Producer p(port);
  if (!p.connect()) return -1;
  std::atomic<bool> stop{false};
  std::atomic<double> runCpu{0};
  std::thread runner([&] {
    const double c0 = thread_cpu();
    auto next = Clock::now();
    while (!stop) {
      p.run_step();
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    runCpu = thread_cpu() - c0;
  });
  const double c0 = thread_cpu();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  size_t frame = 0;
  for (size_t loop = 0; Clock::now() < end; ++loop) {
    const auto base = t0 + std::chrono::milliseconds(loop * cam.pictures.size() * 40);
    cam.each(
        [&](size_t i) {
          const auto due = base + std::chrono::milliseconds(i * 40);
          if (due >= end) return;
          std::this_thread::sleep_until(due);
          p.video(cam.pictures[i], static_cast<uint32_t>((frame++) * 40));
        },
        [&](size_t j) {
          const auto due = base + std::chrono::milliseconds(j * 60);
          if (due >= end) return;
          std::this_thread::sleep_until(due);
          p.audio(cam.voice[j], static_cast<uint32_t>(j * 60));
        });
  }
  const double writeCpu = thread_cpu() - c0;
  stop = true;
  runner.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (writeCpu + runCpu) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_zrp_media VIDEO.rec AUDIO.rec [repeats=7] [real-time seconds=10]\n");
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const Camera cam = load(argv[1], argv[2]);
  if (cam.pictures.empty() || cam.voice.empty()) {
    std::fprintf(stderr, "no media\n");
    return 2;
  }
  size_t bytes = 0;
  for (const Bytes& p : cam.pictures) bytes += p.size() - 1;
  std::printf("camera: %zu pictures (%.2f Mbit/s), %zu audio frames\n", cam.pictures.size(),
              bytes * 8.0 / (cam.pictures.size() * 0.04) / 1e6, cam.voice.size());
  if (ZRP_Startup() != 0) return 2;
  const int sender_cpu = allowed_cpu(0);
  Sink sink;
  pin_to(sender_cpu);
  std::vector<double> direct, producer;
  for (int i = 0; i < repeats; ++i) {
    // Alternated, each road first in turn.
    if (i % 2) producer.push_back(run_producer(cam, sink.port()));
    direct.push_back(run_direct(cam, sink.port()));
    if (i % 2 == 0) producer.push_back(run_producer(cam, sink.port()));
    if (direct.back() < 0 || producer.back() < 0) {
      std::fprintf(stderr, "a road failed\n");
      return 1;
    }
  }
  const double n = static_cast<double>(cam.frames());
  const double d = median(direct) / n * 1e6, z = median(producer) / n * 1e6;
  // Each repeat's two roads ran back to back: the median of their ratios leaves out most of
  // the load that moves between repeats.
  std::vector<double> pairs;
  for (int i = 0; i < repeats; ++i) pairs.push_back(producer[static_cast<size_t>(i)] / direct[static_cast<size_t>(i)]);
  std::printf(
      "CPU per frame (sending thread, median of %d): WBT_SendFrame %.2f us, ZRP %.2f us, ratio %.3f; median of the "
      "repeats' ratios %.3f\n",
      repeats, d, z, z / d, median(pairs));
  std::printf("audio packing per frame: G.711 %.0f ns, AMR %.0f ns, AAC %.0f ns\n", packing_ns(3, 484),
              packing_ns(5, 14), packing_ns(6, 300));
  std::vector<double> rt;
  for (int i = 0; i < 3; ++i) rt.push_back(real_time(cam, sink.port(), seconds));
  std::printf("one camera in real time (writer + run threads, median of 3 x %d s): %.2f %% of one core\n", seconds,
              median(rt));
  ZRP_Cleanup();
  return 0;
}
