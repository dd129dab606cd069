// The player on the fake device: the test decides when buffers have been played.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audiodev/diag.h"
#include "audiodev/fake_backend.h"
#include "audioplayer/audio_player.h"

namespace {

// One call of the player's block callback: the byte count as reported (it may be odd, as in the
// 961-byte case) and a copy of the samples it pointed at.
struct Seen {
  int bytes;
  int channels, rate, bits;
  std::vector<short> pcm;
};

// A player on a fake device that records the callback's calls and the console lines.
struct Rig {
  // Records every device open and every output the player creates, so tests can inspect the rates
  // and device names and decide when buffers count as played.
  audiodev::FakeAudioBackend backend;
  AudioPlayer* player = nullptr;
  std::vector<Seen> seen;
  std::string lines;

  explicit Rig(int mode = 0, AudioPlayerOptions options = {}) {
    // The sink is set before the open so the open's own console lines are captured; it points at
    // this Rig, so the destructor clears it after closing the player.
    audiodev::set_diag_sink([](void* u, std::string_view t) { static_cast<Rig*>(u)->lines.append(t); }, this);
    // Overwritten whatever the caller passed, so every player in these tests uses this rig's fake
    // device.
    options.backend = &backend;
    EXPECT_EQ(AudioPlayer_Open(&player, -1, mode, options), 0);
    if (player) AudioPlayer_SetWritePlayStreamCallback(player, &Rig::on_block, this);
  }
  ~Rig() {
    AudioPlayer_Close(player);
    audiodev::set_diag_sink(nullptr, nullptr);
  }
  static void on_block(void* player, const short* pcm, int bytes, int channels, int rate, int bits, void* user) {
    auto* rig = static_cast<Rig*>(user);
    EXPECT_EQ(player, rig->player);
    // The max keeps the copy length from going negative; for 961 bytes it copies 480 samples, the
    // whole samples in the block.
    rig->seen.push_back({bytes, channels, rate, bits, std::vector<short>(pcm, pcm + std::max(bytes / 2, 0))});
  }
  // A block of bytes / 2 samples (one more byte allocated for odd sizes).
  int play(
      int bytes, int rate, std::function<short(int)> sample = [](int i) { return short((i * 37) % 2001 - 1000); }) {
    // One spare sample so an odd size is still backed by memory: 961 bytes gives 481 shorts, 962
    // bytes. The default pattern spans -1000..1000 and is not constant, so the filter does not
    // turn it into zeros.
    std::vector<short> block(static_cast<std::size_t>(bytes / 2 + 1));
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = sample(static_cast<int>(i));
    return AudioPlayer_Play(player, block.data(), bytes, rate);
  }
  // The most recent output only; after a reopen the earlier one is reached through
  // backend.output(0).
  std::shared_ptr<audiodev::FakeOutput> out() const { return backend.last_output(); }
  std::vector<std::size_t> written_sizes() const {
    std::vector<std::size_t> sizes;
    // Sizes in bytes, two per sample, counting every interleaved channel: a stereo buffer of 1920
    // samples counts as 3840.
    for (const auto& b : out()->buffers()) sizes.push_back(b.samples.size() * 2);
    return sizes;
  }
};

// A constant input, which the player's mean filter removes completely.
const auto kConstant1000 = [](int) { return short(1000); };

}  // namespace

TEST(AudioPlayer, EdgeCases) {
  struct Case {
    const char* what;
    int mode;
    std::function<void(Rig&)> run;
  } cases[] = {
      {"two 60-ms blocks make one 1920-byte write", 0,
       [](Rig& r) {
         // 960 bytes at 8000 Hz is 480 samples, 60 ms. That is too short to write alone, so two
         // are gathered into one 1920-byte, 120-ms buffer.
         EXPECT_EQ(r.play(960, 8000), 0);
         EXPECT_TRUE(r.written_sizes().empty());  // 60 ms gathers
         EXPECT_EQ(r.play(960, 8000), 0);
         EXPECT_EQ(r.written_sizes(), std::vector<std::size_t>{1920});
       }},
      {"32000 bytes are refused", 0,
       [](Rig& r) {
         EXPECT_EQ(r.play(32000, 8000), -1);
         EXPECT_TRUE(r.written_sizes().empty());
       }},
      {"961 bytes are refused after the callback saw them", 0,
       [](Rig& r) {
         // The callback already ran before the block was refused, so it saw the odd size while the
         // device got nothing.
         EXPECT_EQ(r.play(961, 8000), -1);
         ASSERT_EQ(r.seen.size(), 1u);
         EXPECT_EQ(r.seen[0].bytes, 961);
         EXPECT_TRUE(r.written_sizes().empty());
       }},
      {"16000 Hz after 8000 Hz reopens at 16040", 0,
       [](Rig& r) {
         EXPECT_EQ(r.play(1600, 8000), 0);
         EXPECT_EQ(r.play(3200, 16000), 0);
         auto opens = r.backend.opens();
         ASSERT_EQ(opens.size(), 2u);
         // The device is opened 1/400 above the stream rate: 8000 + 20 = 8020, and 16000 + 40 =
         // 16040.
         EXPECT_EQ(opens[0].rate, 8020u);
         EXPECT_EQ(opens[1].rate, 16040u);
         EXPECT_EQ(opens[1].name, "default");
         // The first output is closed by the reopen. The 3200-byte block lands on the new output
         // only, which is why written_sizes, reading the last output, shows just it.
         EXPECT_TRUE(r.backend.output(0)->closed());
         EXPECT_EQ(r.written_sizes(), std::vector<std::size_t>{3200});
         EXPECT_EQ(r.seen.back().rate, 16000);
       }},
      {"left mode puts 0 in the odd samples", 1,
       [](Rig& r) {
         EXPECT_EQ(r.play(960, 8000), 0);
         EXPECT_EQ(r.play(960, 8000), 0);
         // Left mode turns each mono sample into a stereo pair: two 480-sample blocks become 960
         // pairs, 1920 samples, 3840 bytes.
         ASSERT_EQ(r.written_sizes(), std::vector<std::size_t>{3840});
         EXPECT_EQ(r.out()->channels(), 2u);
         auto s = r.out()->samples();
         for (std::size_t i = 0; i < s.size() / 2; ++i) {
           // i / 480 picks the block and i % 480 the sample in it. The comparison is with the
           // callback's copy, which is already filtered, so the device gets exactly what the
           // callback saw.
           const auto& block = r.seen[i / 480].pcm;
           ASSERT_EQ(s[2 * i], block[i % 480]) << i;
           ASSERT_EQ(s[2 * i + 1], 0) << i;
         }
       }},
      {"right mode puts 0 in the even samples", 2,
       [](Rig& r) {
         EXPECT_EQ(r.play(1600, 8000), 0);
         auto s = r.out()->samples();
         // 1600 bytes is 800 mono samples, 100 ms; it is written at once as 1600 interleaved
         // samples.
         ASSERT_EQ(s.size(), 1600u);
         for (std::size_t i = 0; i < 800; ++i) {
           ASSERT_EQ(s[2 * i], 0);
           ASSERT_EQ(s[2 * i + 1], r.seen[0].pcm[i]);
         }
       }},
      {"a constant 1000 plays as zeros", 0,
       [](Rig& r) {
         EXPECT_EQ(r.play(1600, 8000, kConstant1000), 0);
         EXPECT_EQ(r.play(1600, 8000, kConstant1000), 0);
         for (short v : r.out()->samples()) ASSERT_EQ(v, 0);
         EXPECT_EQ(r.seen[0].pcm, std::vector<short>(800, 0));  // the callback sees it filtered
       }},
      {"IsBusy with both buffers out, and the next block gets -1", 0,
       [](Rig& r) {
         // Each 1600-byte block is long enough to go out as its own buffer, so two plays put two
         // buffers on the device.
         EXPECT_EQ(r.play(1600, 8000), 0);
         EXPECT_FALSE(AudioPlayer_IsBusy(r.player));
         EXPECT_EQ(r.play(1600, 8000), 0);
         EXPECT_TRUE(AudioPlayer_IsBusy(r.player));
         EXPECT_EQ(r.play(960, 8000), -1);
         EXPECT_EQ(r.written_sizes().size(), 2u);
         // Marks one buffer as played, which frees a slot for the next block.
         r.out()->play(1);  // the device is done with the first buffer
         EXPECT_FALSE(AudioPlayer_IsBusy(r.player));
         EXPECT_EQ(r.play(1600, 8000), 0);
         EXPECT_EQ(r.written_sizes().size(), 3u);
       }},
      {"a block over what the gathering buffer can still hold is refused, the buffer kept", 0,
       [](Rig& r) {
         EXPECT_EQ(r.play(960, 8000), 0);
         EXPECT_EQ(r.play(23040, 8000), -1);
         // This block completing a 1920-byte write shows that the first 960 bytes stayed gathered
         // after the refusal.
         EXPECT_EQ(r.play(960, 8000), 0);
         EXPECT_EQ(r.written_sizes(), std::vector<std::size_t>{1920});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per case, so opens, outputs, callback records and the diag sink never carry over
    // between cases.
    Rig rig(c.mode);
    ASSERT_NE(rig.player, nullptr);
    c.run(rig);
  }
}

TEST(AudioPlayer, CallbackGetsEveryFilteredBlockEvenWithoutDevice) {
  Rig r;
  // Mean 500 on the first block: the window fills with it, so the block comes out centred.
  EXPECT_EQ(r.play(1600, 8000, [](int i) { return short(i % 2 ? 1000 : 0); }), 0);
  ASSERT_EQ(r.seen.size(), 1u);
  // The callback reports the stream's rate, 8000, not the 8020 the device was opened at.
  EXPECT_EQ(r.seen[0].channels, 1);
  EXPECT_EQ(r.seen[0].rate, 8000);
  EXPECT_EQ(r.seen[0].bits, 16);
  // With the mean at 500, the samples 0 and 1000 come out as -500 and 500.
  EXPECT_EQ(r.seen[0].pcm[0], -500);
  EXPECT_EQ(r.seen[0].pcm[1], 500);

  // A reopen that fails leaves the player without device: blocks still reach the callback.
  r.backend.refuse("default");
  r.backend.refuse("plughw:0,0");
  // Both names are refused, so the reopen for 16000 Hz fails and each play returns -1, yet the
  // callback still counts them: 1 + 2 = 3.
  EXPECT_EQ(r.play(3200, 16000), -1);
  EXPECT_EQ(r.play(3200, 16000), -1);
  EXPECT_EQ(r.seen.size(), 3u);
  // With a null callback the blocks are no longer reported, and the play still fails for lack of a
  // device.
  AudioPlayer_SetWritePlayStreamCallback(r.player, nullptr, nullptr);
  EXPECT_EQ(r.play(3200, 16000), -1);
  EXPECT_EQ(r.seen.size(), 3u);
}

TEST(AudioPlayer, SamplesOfTheOldRateStillGatheringAreDroppedAtTheReopen) {
  Rig r;
  EXPECT_EQ(r.play(960, 8000, kConstant1000), 0);  // 60 ms at 8000 Hz gathering
  // 1920 bytes at 16000 Hz is 960 samples, 60 ms, so this block also gathers; the rate change
  // already reopened the device.
  EXPECT_EQ(r.play(1920, 16000), 0);               // 60 ms at 16000 Hz
  EXPECT_EQ(r.backend.output_count(), 2u);
  EXPECT_TRUE(r.written_sizes().empty());
  EXPECT_EQ(r.play(1920, 16000), 0);
  // One buffer of the two 16000-Hz blocks only.
  EXPECT_EQ(r.written_sizes(), std::vector<std::size_t>{3840});
  // The gathered 8000-Hz samples were never flushed to the old output.
  EXPECT_EQ(r.backend.output(0)->buffer_count(), 0u);
}

TEST(AudioPlayer, RateNoDeviceCanTakeIsRefusedWithoutClosingTheDevice) {
  Rig r;
  EXPECT_EQ(r.play(1600, 0), -1);
  EXPECT_EQ(r.play(1600, -8000), -1);
  // Neither bad rate triggered a reopen or closed the open device.
  EXPECT_EQ(r.backend.output_count(), 1u);
  EXPECT_EQ(r.play(1600, 8000), 0);
  EXPECT_EQ(r.written_sizes().size(), 1u);
}

TEST(AudioPlayer, FailedWriteFreesTheBuffer) {
  Rig r;
  // The output's queue call now fails with -5; the player returns -1 and is not busy, so the
  // buffer it tried was given back.
  r.out()->fail_queue(-5);
  EXPECT_EQ(r.play(1600, 8000), -1);
  EXPECT_FALSE(AudioPlayer_IsBusy(r.player));
  r.out()->fail_queue(0);
  EXPECT_EQ(r.play(1600, 8000), 0);
  EXPECT_EQ(r.written_sizes().size(), 1u);
}

TEST(AudioPlayer, VolumeScalesOutputAndOutlivesAReopen) {
  Rig r;
  audiodev::Volume v;
  ASSERT_EQ(r.player->get_volume(&v), 0);
  EXPECT_EQ(v.left, 0xFFFF);
  // Half scale: the alternating ±1000 has a mean of 0, so it passes the filter unchanged and
  // sample 1 plays as 500.
  ASSERT_EQ(r.player->set_volume({0x8000, 0x8000}), 0);
  EXPECT_EQ(r.play(1600, 8000, [](int i) { return short(i % 2 ? 1000 : -1000); }), 0);
  EXPECT_EQ(r.out()->samples()[1], 500);
  EXPECT_EQ(r.play(3200, 16000, [](int i) { return short(i % 2 ? 2000 : -2000); }), 0);
  EXPECT_EQ(r.out()->rate(), 16040u);
  // ±2000 plays as 1000 on the 16040-Hz device, so the half volume was carried over to the
  // reopened output.
  EXPECT_EQ(r.out()->samples()[1], 1000);
  AudioPlayer_CloseDevice(r.player);
  // Without a device, both volume calls fail with -1.
  EXPECT_EQ(r.player->get_volume(&v), -1);
  EXPECT_EQ(r.player->set_volume({0, 0}), -1);
}

TEST(AudioPlayer, OpenTriesDeviceZeroOnceAndPrintsItsLines) {
  {
    audiodev::FakeAudioBackend backend;
    backend.refuse("default");
    std::string lines;
    audiodev::set_diag_sink([](void* u, std::string_view t) { static_cast<std::string*>(u)->append(t); }, &lines);
    AudioPlayer* p = nullptr;
    AudioPlayerOptions o;
    o.backend = &backend;
    EXPECT_EQ(AudioPlayer_Open(&p, -1, 0, o), 0);
    // Refusing "default" makes the open fall back to device 0, here "plughw:0,0".
    EXPECT_EQ(backend.last_output()->name(), "plughw:0,0");
    EXPECT_EQ(lines,
              "AudioPlayer_Open.. 1\r\n"
              "InitWaveOut waveOutOpen failed! uiDevID=-1\r\n"
              "InitWaveOut waveOutOpen ok. uiDevID=0\r\n"
              "AudioPlayer_Open ok. \r\n");
    AudioPlayer_Close(p);

    lines.clear();
    backend.refuse("plughw:0,0");
    p = nullptr;
    // With both names refused the open fails with -1 and leaves the handle null; device 0 is tried
    // only once, and no "ok" line is printed.
    EXPECT_EQ(AudioPlayer_Open(&p, -1, 0, o), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(lines,
              "AudioPlayer_Open.. 1\r\n"
              "InitWaveOut waveOutOpen failed! uiDevID=-1\r\n"
              "InitWaveOut waveOutOpen2 failed! uiDevID=0\r\n");
    audiodev::set_diag_sink(nullptr, nullptr);
  }
}

TEST(AudioPlayer, RenderCopyHasNoCallbackNoFallbackNoLines) {
  AudioPlayerOptions render;
  render.callback = false;
  render.fallback_device0 = false;
  render.console_lines = false;
  Rig r(0, render);
  EXPECT_EQ(r.play(1600, 8000), 0);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(r.written_sizes().size(), 1u);
  EXPECT_EQ(r.lines, "");

  r.backend.refuse("default");
  EXPECT_EQ(r.play(3200, 16000), -1);
  auto opens = r.backend.opens();
  // The first open and the failed reopen of "default"; with the fallback off, device 0 is not
  // tried.
  ASSERT_EQ(opens.size(), 2u);  // no second try on device 0
  EXPECT_EQ(opens[1].name, "default");
  EXPECT_EQ(r.lines, "");
}
