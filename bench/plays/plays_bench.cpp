// Cost per picture of a live play's FLV road: the frame callback muxes the picture into a
// buffer from the play's pool and queues it, the HTTP thread's side pops it and gives it
// back. The comparison runs the same road but lets every buffer go, so each picture gets
// a newly allocated 512 KiB buffer, as a play without its pool would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/video_frame.h"
#include "play/play_manager.h"
#include "play/play_video.h"
#include "session/session.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02,
                    0x27, 0xE5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};

void start_code(Bytes& out) {
  for (int i = 0; i < 3; ++i) out.push_back(0);
  out.push_back(1);
}

// Four slices whose bytes never form a start code.
Bytes picture(std::size_t size, bool key) {
  Bytes out;
  if (key) {
    start_code(out);
    out.insert(out.end(), kSps.begin(), kSps.end());
    start_code(out);
    out.insert(out.end(), kPps.begin(), kPps.end());
  }
  for (std::uint32_t s = 1; s <= 4; ++s) {
    start_code(out);
    out.push_back(key ? 0x65 : 0x41);
    std::uint32_t seed = s;
    for (std::size_t i = 0; i < size / 4; ++i) {
      seed = seed * 1664525u + 1013904223u;
      out.push_back(static_cast<std::uint8_t>(1 + (seed >> 24) % 255));
    }
  }
  return out;
}

Bytes video_frame(const Bytes& pic, std::uint32_t ts, bool key) {
  Bytes f(media::kVideoHeadTotal + pic.size());
  media::VideoFrameHead v;
  v.width = 1920;
  v.height = 1080;
  v.codec = 4;
  media::write_video_frame(f, media::MediaFrameHead{0, ts, static_cast<std::uint8_t>(key)}, v, pic);
  return f;
}

// Where the plays' events go: nowhere.
class NoPage : public gw::EventSink {
 public:
  void send_ws_text(const std::string&, std::string) override {}
};
NoPage g_no_page;

// A live play without a platform behind it: frames are fed to its callback directly.
class BenchPlay : public gw::Play_RealTime {
 public:
  explicit BenchPlay(std::shared_ptr<gw::Session> s) : gw::Play_RealTime(std::move(s), g_no_page, "PU", 0, 0, false) {}
};

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);  // small and large inter pictures, key picture
}

void run_road(benchmark::State& st, bool pooled) {
  auto session = std::make_shared<gw::Session>(gw::Session::kClient);
  BenchPlay play(session);
  play.open();
  play.attach_stream();  // a page reads the play (one nobody reads keeps no pictures)
  gw::WBTChannel channel("127.0.0.1", 1, "bench");
  const Bytes first = video_frame(picture(1024, true), 0, true);
  const Bytes frame = video_frame(picture(static_cast<std::size_t>(st.range(0)), false), 40, false);
  play.on_frame(channel, 1, first.data(), static_cast<int>(first.size()), true);
  while (auto b = play.pop_ready()) play.return_buffer(std::move(b));
  std::size_t bytes = 0;
  for (auto _ : st) {
    play.on_frame(channel, 1, frame.data(), static_cast<int>(frame.size()), false);
    while (auto b = play.pop_ready()) {
      bytes += b->length;
      if (pooled) play.return_buffer(std::move(b));  // otherwise the buffer is freed here
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  play.close();
}

void BM_LivePlayPooled(benchmark::State& st) { run_road(st, true); }
void BM_LivePlayFreshBuffers(benchmark::State& st) { run_road(st, false); }

// One pass of the play thread over idle plays: the snapshot taken under the manager's lock
// and a check of each play.
void BM_ManagerPass(benchmark::State& st) {
  // As many sessions as the plays need: one session has at most kMaxSessionPlays.
  std::vector<std::shared_ptr<gw::Session>> sessions;
  gw::PlayManager manager(g_no_page);
  for (int i = 0; i < st.range(0); ++i) {
    if (static_cast<std::size_t>(i) % gw::PlayManager::kMaxSessionPlays == 0)
      sessions.push_back(std::make_shared<gw::Session>(gw::Session::kClient));
    auto p = std::make_shared<BenchPlay>(sessions.back());
    p->open();
    if (manager.insert_play(p) != 0) st.SkipWithError("play refused");
  }
  int sleep_ms = 0;
  for (auto _ : st) manager.run(sleep_ms);
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

BENCHMARK(BM_LivePlayPooled)->Apply(Sizes);
BENCHMARK(BM_LivePlayFreshBuffers)->Apply(Sizes);
BENCHMARK(BM_ManagerPass)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
