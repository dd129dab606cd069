// Tulvar's instance on the fake device with the audio codec library's decoder set: the
// FIFO, the decode thread and the life cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiodev/diag.h"
#include "audiodev/fake_backend.h"
#include "instance.h"
#include "tulvar_frames.h"

using namespace std::chrono_literals;

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
constexpr std::chrono::milliseconds kHangGuard = 30s;
using tulvar_test::frame_of;
using tulvar_test::pcm_frame;

namespace {

// Blocks the callback saw, by frame number, in order.
struct Seen {
  std::mutex mutex;
  std::vector<int> frames;
  std::vector<int> rates;
  static void on_block(void*, const short* pcm, int bytes, int, int rate, int, void* user) {
    auto* s = static_cast<Seen*>(user);
    std::lock_guard lock(s->mutex);
    s->frames.push_back(frame_of(pcm, bytes / 2));
    s->rates.push_back(rate);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  bool wait(std::size_t n, std::chrono::milliseconds limit = kHangGuard) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

int pump(_TTulvar* h, const std::vector<std::uint8_t>& frame) {
  return h->pump(frame.data(), static_cast<int>(frame.size()));
}

struct TulvarCore : ::testing::Test {
  audiodev::FakeAudioBackend backend;
  _TTulvar* h = nullptr;
  Seen seen;
  tulvar::Deps deps() {
    tulvar::Deps d;
    d.backend = &backend;  // the decoder set of the audio codec library
    return d;
  }
  void open() {
    ASSERT_EQ(_TTulvar::open(deps(), &h), 0);
    ASSERT_EQ(h->set_callback(&Seen::on_block, &seen), 0);
  }
  void TearDown() override {
    if (h) h->close();
  }
};

}  // namespace

TEST_F(TulvarCore, FifoHoldsTwentyOneWhileThePlayerIsBlockedThenAllPlayInOrder) {
  open();
  auto out = backend.last_output();
  // Four 60-ms frames fill both 120-ms buffers: the device holds them (nothing played).
  for (int k = 0; k < 4; ++k) ASSERT_EQ(pump(h, pcm_frame(k)), 0);
  ASSERT_TRUE(out->wait_buffers(2, kHangGuard));
  ASSERT_TRUE(seen.wait(4));
  // The caller reuses one buffer for every pump: the library keeps its own copies.
  std::vector<std::uint8_t> reused;
  for (int k = 4; k < 25; ++k) {
    reused = pcm_frame(k);
    ASSERT_EQ(h->pump(reused.data(), static_cast<int>(reused.size())), 0) << k;
    std::fill(reused.begin(), reused.end(), 0xAA);
  }
  reused = pcm_frame(25);
  EXPECT_EQ(h->pump(reused.data(), static_cast<int>(reused.size())), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.count(), 4u);  // nothing decoded while the player is busy

  out->set_auto_play(true);
  ASSERT_TRUE(seen.wait(25));
  std::vector<int> expected(25);
  for (int k = 0; k < 25; ++k) expected[static_cast<std::size_t>(k)] = k;
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.frames, expected);
  }
  // 12 whole buffers of two frames on the device, in order; frame 24 still gathering.
  ASSERT_TRUE(out->wait_buffers(12, kHangGuard));
  auto played = out->samples();
  ASSERT_EQ(played.size(), 24u * 480);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(frame_of(played.data() + k * 480, 480), k);
}

TEST_F(TulvarCore, BadFramesAreRefusedOrDroppedAndVolumeFollowsTheLastFrame) {
  open();
  backend.last_output()->set_auto_play(true);
  const auto f = pcm_frame(0);
  EXPECT_EQ(h->pump(nullptr, 992), -2);
  EXPECT_EQ(h->pump(f.data(), 0), -2);
  EXPECT_EQ(h->pump(f.data(), -5), -2);
  // Codec 10 is not assigned: the frame is consumed and nothing plays.
  EXPECT_EQ(pump(h, pcm_frame(1, 480, 80, 10)), 0);
  EXPECT_EQ(h->pump(f.data(), 10), 0);
  EXPECT_EQ(pump(h, pcm_frame(1636)), 0);  // samples of +-16370
  ASSERT_TRUE(seen.wait(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.count(), 1u);
  EXPECT_EQ(seen.frames[0], 1636);
  EXPECT_EQ(h->volume(), 16370 * 100 / 32768);
}

TEST_F(TulvarCore, FrameRateFieldSetsThePlayersRate) {
  open();
  backend.set_auto_play(true);
  backend.last_output()->set_auto_play(true);
  ASSERT_EQ(pump(h, pcm_frame(0, 960, 160)), 0);
  ASSERT_TRUE(seen.wait(1));
  ASSERT_EQ(pump(h, pcm_frame(1, 480, 80)), 0);
  ASSERT_TRUE(seen.wait(2));
  auto opens = backend.opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0].rate, 8020u);   // the open
  EXPECT_EQ(opens[1].rate, 16040u);  // frame field 160
  EXPECT_EQ(opens[2].rate, 8020u);   // frame field 80
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.rates, (std::vector<int>{16000, 8000}));
}

TEST_F(TulvarCore, CloseJoinsTheThreadAndDiscardsQueuedFrames) {
  open();
  auto out = backend.last_output();
  for (int k = 0; k < 10; ++k) ASSERT_EQ(pump(h, pcm_frame(k)), 0);
  ASSERT_TRUE(out->wait_buffers(2, kHangGuard));
  h->close();
  h = nullptr;
  const std::size_t at_close = seen.count();
  EXPECT_EQ(at_close, 4u);
  EXPECT_TRUE(out->closed());
  out->play_all();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.count(), at_close);  // no callback after the close returned
}

TEST_F(TulvarCore, OpenFailuresReleaseWhatWasBuilt) {
  std::string lines;
  audiodev::set_diag_sink([](void* u, std::string_view t) { static_cast<std::string*>(u)->append(t); }, &lines);
  backend.refuse("default");
  backend.refuse("plughw:0,0");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_TTulvar::open(deps(), &h), -4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "no retry: a hang guard, not a speed check";
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(lines.find("Tulvar_Open AudioPlayer_Open failed! ret=-1\r\n"), std::string::npos) << lines;

  backend.refuse("default", 0);
  tulvar::Deps d = deps();
  d.make_decoder = [] { return std::unique_ptr<tulvar::FrameDecoder>(); };
  EXPECT_EQ(_TTulvar::open(d, &h), -5);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(backend.last_output()->closed());
  audiodev::set_diag_sink(nullptr, nullptr);
}

TEST_F(TulvarCore, ManyOpenPumpCloseCyclesDuringPlayback) {
  backend.set_auto_play(true);
  for (int cycle = 0; cycle < 50; ++cycle) {
    ASSERT_EQ(_TTulvar::open(deps(), &h), 0);
    ASSERT_EQ(h->set_callback(&Seen::on_block, &seen), 0);
    for (int k = 0; k < 8; ++k) pump(h, pcm_frame(k));
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 5));
    h->close();
    h = nullptr;
  }
  EXPECT_GT(seen.count(), 0u);
}
