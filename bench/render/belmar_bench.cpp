// libBelmar.so under a live load, set up as the gateway's bridge sets it up (real time,
// 100 ms buffer, the decoder's planes to the callback). Each picture is held in the
// callback and handed to a sender thread, as the gateway's play queues it for the HTTP
// thread; the sender releases it without touching its bytes (a discard, as FFmpeg's null
// output writes nothing), so that what is measured is the hand-over, not a socket.
//
//   bench_belmar latency <records> [rounds]
//     one stream pumped every 40 ms: time from the pump call to the picture's callback.
//   bench_belmar streams <records> <count> <seconds> [pack|nocopy|twocopies]
//     <count> streams pumped every 40 ms each (starts spread over the 40 ms) for <seconds>:
//     CPU time of the process, pictures, pictures delivered more than 40 ms after their
//     frame was pumped, latency percentiles. "pack": the callback packs the planes into
//     its own buffer (one copy, as the gateway did before it held pictures); "nocopy": the
//     callback copies and holds nothing (the library's own cost alone); "twocopies": packed
//     I420 pictures (type 2, the library's kept copy) copied again in the callback.
// <records>: [u32 LE length][40-byte head + access unit] per frame, 40 ms apart; the clip
// is looped with its timestamps carried on. Results as "key=value" lines.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "belmar/belmar.h"
#include "belmar/belmar_planes.h"
#include "httpkit/httpkit.h"
#include "media/bytes.h"
#include "testsupport/records.h"

namespace {

using testsupport::read_records;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Frame i of the looped clip: the clip's frame with the timestamp carried on.
Bytes frame_at(const std::vector<Bytes>& clip, std::size_t i) {
  Bytes f = clip[i % clip.size()];
  media::bytes::put_le32(f.data() + 4, static_cast<std::uint32_t>(i * 40));
  return f;
}

struct Stream {
  hBelmar h = nullptr;
  std::size_t index = 0;
  std::vector<Clock::time_point> pumped;  // by frame index
  std::vector<double> latency_ms;         // by picture, in callback order
  std::atomic<std::size_t> pictures{0};
  Bytes copy;  // the gateway's play buffer
};

enum class Copy { kHold, kPack, kNone, kTwice };
Copy g_copy = Copy::kHold;

// The gateway's hand-over of held pictures, step for step, with the socket left out: the
// callback writes the picture's 12-byte head into a small buffer (one its play got back
// with an earlier picture released, or a new one) and queues it under the play's lock,
// then wakes the HTTP thread through the HTTP kit's own wake-up; that thread's pass takes
// one picture per play, releases the hold (its bytes untouched, as a discard) and gives
// the buffer back, and asks for the next pass at once when a play has more queued, as the
// gateway's finished write does. A picture queued behind another wakes nobody.
class Sender {
 public:
  struct Held {
    std::vector<std::uint8_t> head = std::vector<std::uint8_t>(12);
    void* ref = nullptr;
    void (*release)(void*) = nullptr;
  };
  // A play's queue and its pool of head buffers.
  struct Play {
    std::mutex lock;
    std::deque<std::unique_ptr<Held>> ready;
    std::vector<std::unique_ptr<Held>> heads;
  };

  void start(std::size_t plays) {
    plays_ = std::vector<Play>(plays);
    thread_ = std::thread([this] { loop(); });
  }
  void push(std::size_t play, int width, int height, int length, void* ref, void (*release)(void*)) {
    Play& p = plays_[play];
    std::unique_ptr<Held> h;
    {
      std::lock_guard<std::mutex> lock(p.lock);
      if (!p.heads.empty()) {
        h = std::move(p.heads.back());
        p.heads.pop_back();
      }
    }
    if (!h) h = std::make_unique<Held>();
    media::bytes::put_le32(h->head.data(), 0x32232323);
    media::bytes::put_le16(h->head.data() + 4, static_cast<std::uint16_t>(width));
    media::bytes::put_le16(h->head.data() + 6, static_cast<std::uint16_t>(height));
    media::bytes::put_le32(h->head.data() + 8, static_cast<std::uint32_t>(length));
    h->ref = ref;
    h->release = release;
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(p.lock);
      was_empty = p.ready.empty();
      if (p.ready.size() > kQueueLimit) {
        give_back(p, std::move(p.ready.front()));
        p.ready.pop_front();
      }
      p.ready.push_back(std::move(h));
    }
    if (was_empty) kit_.wake();
  }
  void stop() {
    if (!thread_.joinable()) return;
    quit_ = true;
    kit_.wake();
    thread_.join();
  }
  std::size_t unheld() const { return unheld_.load(); }
  void count_unheld() { ++unheld_; }
  double cpu_seconds() const { return cpu_.load(); }

 private:
  static constexpr std::size_t kQueueLimit = 6;  // a live play's queue, as the gateway's

  static void give_back(Play& p, std::unique_ptr<Held> h) {
    h->release(h->ref);
    h->ref = nullptr;
    if (p.heads.size() < kQueueLimit) p.heads.push_back(std::move(h));
  }
  void loop() {
    for (;;) {
      kit_.poll(1000);
      bool more = false;
      for (Play& p : plays_) {
        std::unique_ptr<Held> h;
        {
          std::lock_guard<std::mutex> lock(p.lock);
          if (p.ready.empty()) continue;
          h = std::move(p.ready.front());
          p.ready.pop_front();
        }
        h->release(h->ref);
        h->ref = nullptr;
        std::lock_guard<std::mutex> lock(p.lock);
        if (p.heads.size() < kQueueLimit) p.heads.push_back(std::move(h));
        more = more || !p.ready.empty();
      }
      if (more) {
        kit_.wake();
      } else if (quit_) {
        break;
      }
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu_ = ts.tv_sec + ts.tv_nsec / 1e9;
  }

  httpkit::Manager kit_;
  std::vector<Play> plays_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::atomic<std::size_t> unheld_{0};
  std::atomic<double> cpu_{0};
};
Sender g_sender;

// Row by row, as the gateway's play packs the planes behind the picture's head.
void pack(Bytes& out, int width, int height, const BelmarI420Planes& p, int length) {
  out.resize(static_cast<std::size_t>(length));
  std::uint8_t* o = out.data();
  const auto rows = [&o](const unsigned char* plane, int stride, int w, int h) {
    for (int r = 0; r < h; ++r, o += w) std::memcpy(o, plane + static_cast<std::ptrdiff_t>(r) * stride, w);
  };
  rows(p.y, p.yStride, width, height);
  rows(p.u, p.uvStride, width / 2, height / 2);
  rows(p.v, p.uvStride, width / 2, height / 2);
}

void on_picture(void* user, int width, int height, const unsigned char* data, int length, int type) {
  auto* s = static_cast<Stream*>(user);
  const auto now = Clock::now();
  if (g_copy == Copy::kHold && type == BELMAR_VIDEO_I420_PLANES) {
    const auto* p = reinterpret_cast<const BelmarI420Planes*>(data);
    // As the gateway's play: only planes whose rows follow each other are held.
    const bool contiguous = p->yStride == width && p->uvStride == width / 2;
    void* ref = contiguous && p->hold ? p->hold(p) : nullptr;
    if (ref) {
      g_sender.push(s->index, width, height, length, ref, p->release);
    } else {
      // As the gateway does when a picture cannot be held: the one packing copy.
      g_sender.count_unheld();
      pack(s->copy, width, height, *p, length);
    }
  } else if (g_copy == Copy::kPack && type == BELMAR_VIDEO_I420_PLANES)
    pack(s->copy, width, height, *reinterpret_cast<const BelmarI420Planes*>(data), length);
  else if (g_copy == Copy::kTwice)
    s->copy.assign(data, data + length);
  const std::size_t k = s->pictures.load(std::memory_order_relaxed);
  if (k < s->pumped.size()) s->latency_ms[k] = std::chrono::duration<double, std::milli>(now - s->pumped[k]).count();
  s->pictures.store(k + 1, std::memory_order_release);
}

bool open_stream(Stream& s, std::size_t frames) {
  if (Belmar_Open(&s.h) != 0) return false;
  Belmar_SetPlayMode(s.h, 1);
  Belmar_SetBufferTime(s.h, 100);
  Belmar_SetVideoCallBack(s.h, on_picture, &s,
                          g_copy == Copy::kTwice ? int{BELMAR_VIDEO_I420} : int{BELMAR_VIDEO_I420_PLANES});
  Belmar_StartVideo(s.h);
  s.pumped.resize(frames);
  s.latency_ms.assign(frames, -1);
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Pumps `frames` frames into every stream, stream s offset by s * 40 / count ms.
void run(std::vector<std::unique_ptr<Stream>>& streams, const std::vector<Bytes>& clip, std::size_t frames) {
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const std::size_t n = streams.size();
  for (std::size_t i = 0; i < frames; ++i) {
    const Bytes f = frame_at(clip, i);
    for (std::size_t s = 0; s < n; ++s) {
      const auto due = start + std::chrono::microseconds(static_cast<long>(i * 40000 + s * 40000 / n));
      std::this_thread::sleep_until(due);
      Stream& st = *streams[s];
      st.pumped[i] = Clock::now();
      Belmar_PumpVideoFrame(st.h, f.data(), static_cast<int>(f.size()));
    }
  }
  // Let the last pictures come.
  const auto end = Clock::now() + std::chrono::seconds(2);
  for (auto& st : streams)
    while (st->pictures.load(std::memory_order_acquire) < frames && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int report(std::vector<std::unique_ptr<Stream>>& streams, std::size_t frames, double cpu) {
  std::vector<double> all;
  std::size_t pictures = 0;
  std::size_t late = 0;
  for (auto& st : streams) {
    const std::size_t got = std::min(st->pictures.load(), frames);
    pictures += got;
    for (std::size_t k = 0; k < got; ++k) {
      all.push_back(st->latency_ms[k]);
      late += st->latency_ms[k] > 40;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("streams=%zu\nframes=%zu\npictures=%zu\nlate_over_40ms=%zu\n", streams.size(), frames * streams.size(),
              pictures, late);
  std::printf("latency_p50_ms=%.2f\nlatency_p99_ms=%.2f\nlatency_max_ms=%.2f\n", percentile(all, 0.5),
              percentile(all, 0.99), percentile(all, 1.0));
  std::printf("cpu_seconds=%.2f\nmax_rss_mib=%.1f\n", cpu, ru.ru_maxrss / 1024.0);
  if (g_copy == Copy::kHold)
    std::printf("not_held=%zu\nsender_cpu_seconds=%.3f\n", g_sender.unheld(), g_sender.cpu_seconds());
  return pictures == frames * streams.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_belmar latency <records> [rounds] | streams <records> <count> <seconds>\n");
    return 2;
  }
  const bool latency = std::strcmp(argv[1], "latency") == 0;
  const std::vector<Bytes> clip = read_records(argv[2]);
  if (clip.empty()) return 2;
  const std::size_t count = latency ? 1 : static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 16);
  const std::size_t frames = latency ? clip.size() * static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 1)
                                     : static_cast<std::size_t>((argc > 4 ? std::atof(argv[4]) : 10) * 25);
  if (argc > 5) {
    const std::string mode = argv[5];
    if (mode == "pack") {
      g_copy = Copy::kPack;
    } else if (mode == "nocopy") {
      g_copy = Copy::kNone;
    } else if (mode == "twocopies") {
      g_copy = Copy::kTwice;
    } else {
      return 2;
    }
  }
  if (Belmar_Startup(nullptr) != 0) return 3;
  std::vector<std::unique_ptr<Stream>> streams;
  for (std::size_t s = 0; s < count; ++s) {
    streams.push_back(std::make_unique<Stream>());
    streams.back()->index = s;
    if (!open_stream(*streams.back(), frames)) return 3;
  }
  if (g_copy == Copy::kHold) g_sender.start(count);
  const double cpu0 = cpu_seconds();
  run(streams, clip, frames);
  const double cpu = cpu_seconds() - cpu0;
  for (auto& st : streams) Belmar_Close(st->h);
  g_sender.stop();
  Belmar_Cleanup();
  return report(streams, frames, cpu);
}
