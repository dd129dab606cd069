// libTulvar through its exported calls, on ALSA: the test sound cards of tests/alsa.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asoundrc.h"
#include "test_media.h"
#include "tulvar/tulvar.h"
#include "tulvar_frames.h"

using namespace std::chrono_literals;
using tulvar_test::frame_of;
using tulvar_test::pcm_frame;

namespace {

// Passes the vector's size as the frame length.
int pump(_TTulvar* h, const std::vector<std::uint8_t>& f) {
  return Tulvar_PumpFrame(h, f.data(), static_cast<int>(f.size()));
}

struct Blocks {
  // Atomics because the callback runs on the library's thread while the test thread polls.
  std::atomic<int> count{0};
  std::atomic<int> last{-1};
  static void on_block(void*, const short* pcm, int bytes, int channels, int rate, int bits, void* user) {
    auto* b = static_cast<Blocks*>(user);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(rate, 8000);
    // Keeps the frame number that frame_of reads from the samples, so the tests can check the
    // order.
    b->last = frame_of(pcm, bytes / 2);
    ++b->count;
  }
};

// Guards a hang only, so it holds on a loaded machine under the sanitizers.
bool wait_for(const std::atomic<int>& v, int n, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Polls every millisecond until n calls are counted; false once the limit passes.
  while (v.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(TulvarApi, StartupIsCounted) {
  // Cleanup with no startup left returns 0 and never goes below it; two startups need two
  // cleanups, the first returning the one still left.
  EXPECT_EQ(Tulvar_Cleanup(), 0);  // never started
  EXPECT_EQ(Tulvar_Startup(nullptr), 0);
  EXPECT_EQ(Tulvar_Startup(nullptr), 0);
  EXPECT_EQ(Tulvar_Cleanup(), 1);
  EXPECT_EQ(Tulvar_Cleanup(), 0);
  EXPECT_EQ(Tulvar_Cleanup(), 0);
}

TEST(TulvarApi, NoSoundCardAnswersMinusFourAtOnceWithOneLine) {
  testmedia::TempDir dir;
  // A configuration with no sound card, installed in the temporary directory, makes the player's
  // open fail, which Open reports as -4.
  alsatest::Asoundrc().no_sound_card().install(dir.path());
  Tulvar_Startup(nullptr);
  _TTulvar* h = nullptr;
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Tulvar_Open(&h), -4);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 1000ms) << "no retry: a hang guard, not a speed check";
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(out.find("Tulvar_Open AudioPlayer_Open failed! ret=-1\r\n"), std::string::npos) << out;
  Tulvar_Cleanup();
}

TEST(TulvarApi, NullHandleAndBadFramesAreRefused) {
  // A null handle must be accepted by Close. The other calls refuse it: -1 for pump and callback,
  // volume 0, and Open without an out pointer -2.
  Tulvar_Close(nullptr);
  EXPECT_EQ(Tulvar_PumpFrame(nullptr, "x", 1), -1);
  EXPECT_EQ(Tulvar_SetWritePlayStreamCallback(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(Tulvar_GetFrameVolume(nullptr), 0);
  EXPECT_EQ(Tulvar_Open(nullptr), -2);

  testmedia::TempDir dir;
  // A file device as the default lets the open succeed without hardware, so the -2 refusals below
  // come from the frame checks alone.
  alsatest::Asoundrc().file_pcm("out", dir.file("out.raw")).default_pcm("out").install(dir.path());
  _TTulvar* h = nullptr;
  ASSERT_EQ(Tulvar_Open(&h), 0);
  EXPECT_EQ(Tulvar_PumpFrame(h, nullptr, 100), -2);
  EXPECT_EQ(Tulvar_PumpFrame(h, "x", 0), -2);
  EXPECT_EQ(Tulvar_PumpFrame(h, "x", -1), -2);
  Tulvar_Close(h);
}

TEST(TulvarApi, FramesPlayOnTheFileDeviceAndReachTheCallback) {
  testmedia::TempDir dir;
  // %r and %c in the file name take the device's rate and channel count: 8020 Hz mono gives
  // out_8020_1.raw.
  alsatest::Asoundrc().file_pcm("out", dir.file("out_%r_%c.raw")).default_pcm("out").install(dir.path());
  Tulvar_Startup(nullptr);
  _TTulvar* h = nullptr;
  ASSERT_EQ(Tulvar_Open(&h), 0);
  Blocks blocks;
  ASSERT_EQ(Tulvar_SetWritePlayStreamCallback(h, &Blocks::on_block, &blocks), 0);
  for (int k = 0; k < 4; ++k) ASSERT_EQ(pump(h, pcm_frame(k)), 0);
  ASSERT_TRUE(wait_for(blocks.count, 4));
  EXPECT_EQ(blocks.last.load(), 3);
  Tulvar_Close(h);
  // This test's single Startup is balanced here, so no start is left and Cleanup returns 0.
  EXPECT_EQ(Tulvar_Cleanup(), 0);
  // Two buffers of two 60-ms frames each, on a device opened at 8020 Hz mono.
  const auto out = testmedia::read_pcm(dir.file("out_8020_1.raw"));
  // Four 60-ms frames of 480 samples, 1920 samples in all, in frame order.
  ASSERT_EQ(out.size(), 4u * 480);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(frame_of(out.data() + 480 * k, 480), k);
}

TEST(TulvarApi, FiftyOpenPumpCloseCyclesDuringPlayback) {
  // The paced card: each instance is closed while its device is still playing.
  testmedia::TempDir dir;
  // The paced card plays in real time, so each close lands while buffers are still playing.
  alsatest::PacedPcm card;
  card.playback_file = dir.file("speaker.raw");
  alsatest::Asoundrc().paced_pcm("speaker", card).default_pcm("speaker").install(dir.path());
  Tulvar_Startup(nullptr);
  Blocks blocks;
  for (int cycle = 0; cycle < 50; ++cycle) {
    _TTulvar* h = nullptr;
    ASSERT_EQ(Tulvar_Open(&h), 0) << cycle;
    Tulvar_SetWritePlayStreamCallback(h, &Blocks::on_block, &blocks);
    for (int k = 0; k < 6; ++k) pump(h, pcm_frame(k));
    // Sleeps between 5 and 24 ms so the closes fall at different points of playback.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + cycle % 20));
    Tulvar_Close(h);
  }
  Tulvar_Cleanup();
  // Across 50 cycles of six frames, more than 50 blocks must have reached the callback.
  EXPECT_GT(blocks.count.load(), 50);
  EXPECT_GT(testmedia::read_file(card.playback_file).size(), 0u);
}
