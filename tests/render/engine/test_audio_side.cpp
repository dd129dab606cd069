// The engine's audio half: the decision on the oldest queued frame (GetAudioAction), and the
// audio side on the in-memory device: the drop rate with 1.5 s queued, cutting, the audio
// callback, volume, the left/right channel mode and a PC without a sound device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audiodev/fake_backend.h"
#include "kwtimer/kw_timer.h"
#include "media/audio_frame.h"
#include "render/audio_action.h"
#include "render/audio_side.h"
#include "render/instance.h"

namespace {

// How long a wait for what the player's thread should do soon may last: it only guards a
// hang, so it holds on a loaded machine under the sanitizers.
constexpr std::chrono::seconds kHangGuard{30};

using render::AudioActionInputs;
using render::AudioActionState;

// --- the decision -----------------------------------------------------------------------

// Audio last played at 10000 (video at 10000 + d), queued up to 10000 + span, 25 pictures
// in the last second.
AudioActionInputs at(int span, int d = 0) {
  AudioActionInputs in;
  in.played_video = true;
  in.played_audio = true;
  in.last_audio_ts = 10000;
  in.last_video_ts = static_cast<std::uint32_t>(10000 + d);
  in.newest_audio_ts = static_cast<std::uint32_t>(10000 + span);
  in.frame_ts = 10020;
  in.frames_last_second = 25;
  return in;
}

AudioActionInputs synced(int span, int d, int video_span = 0) {
  AudioActionInputs in = at(span, d);
  in.sync = true;
  in.queued_video_span = video_span;
  return in;
}

struct ActionCase {
  const char* what;
  AudioActionInputs in;
  bool wait_flag;  // before
  int expected;
  bool wait_after;
  int balance_change;
  int silence_change;
};

TEST(GetAudioAction, Table) {
  AudioActionInputs off = at(150, 100);
  off.audio_on = false;
  AudioActionInputs off_ahead = off;
  off_ahead.frame_ts = 10200;  // later than the video
  AudioActionInputs fast = at(150, 100);
  fast.play_mode = render::kPlayModePlayback;
  fast.speed = 1;
  AudioActionInputs first = at(1480);
  first.played_audio = false;  // nothing played: the span counts from the oldest frame
  first.last_audio_ts = 0;
  first.newest_audio_ts = 5001480;
  first.frame_ts = 5000000;
  AudioActionInputs huge = synced(40000, -500);
  AudioActionInputs idle = synced(150, -500);
  idle.frames_last_second = 1;  // no video playing: not locked to it

  const ActionCase cases[] = {
      {"1.5 s queued: one sub-frame in 11 dropped", at(1500), false, 11, false, 0, 0},
      {"3.2 s queued", at(3200), false, 13, false, 0, 0},
      {"500 ms queued: cut", at(500), false, render::kAudioCut, false, -1, 0},
      {"150 ms queued: play", at(150), false, render::kAudioPlay, false, 0, 0},
      {"100 ms queued: play", at(100), false, render::kAudioPlay, false, 0, 0},
      {"50 ms queued: stretch", at(50), false, render::kAudioStretch, false, 1, 0},
      {"before the first frame played", first, false, 11, false, 0, 0},
      {"audio off, frame behind the video: drop", off, false, render::kAudioDrop, false, 0, 0},
      {"audio off, frame ahead of the video: by the span", off_ahead, false, render::kAudioPlay, false, 0, 0},
      {"playback at speed 1, behind the video: drop", fast, false, render::kAudioDrop, false, 0, 0},
      {"sync, audio 300 ms ahead: wait", synced(150, -300), false, render::kAudioWait, true, 0, 1},
      {"sync, waiting and still ahead", synced(150, -10), true, render::kAudioWait, true, 0, 1},
      {"sync, waiting and caught up: by the span", synced(150, 0), true, render::kAudioPlay, false, 0, 0},
      {"sync, video 50 ms ahead: stretch", synced(150, 50), false, render::kAudioStretch, false, 1, 0},
      {"sync, video 150 ms ahead: by the span", synced(500, 150), false, render::kAudioCut, false, -1, 0},
      {"sync, 400 ms of video queued, audio 50 ms ahead", synced(150, -50, 400), false, render::kAudioPlay, false, 0,
       0},
      {"sync, 40 s of audio: not locked", huge, true, 50, false, 0, 0},
      {"sync without video playing: not locked", idle, true, render::kAudioPlay, false, 0, 0},
  };
  for (const ActionCase& c : cases) {
    AudioActionState s;
    s.wait_flag = c.wait_flag;
    EXPECT_EQ(render::get_audio_action(c.in, s), c.expected) << c.what;
    EXPECT_EQ(s.wait_flag, c.wait_after) << c.what;
    EXPECT_EQ(s.stretch_balance, c.balance_change) << c.what;
    EXPECT_EQ(s.silence_count, c.silence_change) << c.what;
  }
}

TEST(GetAudioAction, DecoderSpeedStretchesAndCutsOnlyInRealTime) {
  EXPECT_EQ(render::decoder_speed(render::kAudioStretch, render::kPlayModeRealTime), 1);
  EXPECT_EQ(render::decoder_speed(render::kAudioCut, render::kPlayModeRealTime), 2);
  EXPECT_EQ(render::decoder_speed(render::kAudioStretch, render::kPlayModePlayback), 0);
  EXPECT_EQ(render::decoder_speed(render::kAudioCut, render::kPlayModePlayback), 0);
  EXPECT_EQ(render::decoder_speed(11, render::kPlayModePlayback), 11);
  EXPECT_EQ(render::decoder_speed(render::kAudioPlay, render::kPlayModeRealTime), 0);
}

// --- the audio side on the in-memory device -----------------------------------------------

// Sample i of frame k: +-(k + 1) * 10, alternating, so a frame averages about zero and the
// player's DC filter leaves it as it is.
short sample_of(int k, int i) { return static_cast<short>((i % 2 ? 1 : -1) * (k + 1) * 10); }

// A raw-PCM frame (codec 2, passed through by the decoder set) of 20 ms at 8000 Hz, frame k
// stamped 20 k ms.
std::vector<std::uint8_t> pcm_frame(int k, int samples = 160) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i)
    media::bytes::put_le16(payload.data() + 2 * i, static_cast<std::uint16_t>(sample_of(k, i)));
  media::AudioFrameHead head;
  head.sub_frame_size = static_cast<std::uint16_t>(payload.size() + 4);
  head.rate_div100 = 80;
  head.pcm_bytes_per_sub_frame = static_cast<std::uint16_t>(payload.size());
  std::vector<std::uint8_t> frame(28 + 4 + payload.size());
  std::span<const std::uint8_t> parts[] = {payload};
  const int n = media::write_fixed_audio_frame(frame, media::MediaFrameHead{0, static_cast<std::uint32_t>(20 * k), 1},
                                               head, 2, parts);
  frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return frame;
}

// The frames found in played samples, in order: (k, number of samples).
std::vector<std::pair<int, int>> frames_in(const std::vector<std::int16_t>& s) {
  std::vector<std::pair<int, int>> out;
  std::size_t p = 0;
  while (p + 1 < s.size()) {
    const int k = s[p + 1] / 10 - 1;
    int n = 0;
    while (p + n < s.size() && s[p + n] == sample_of(k, n)) ++n;
    if (k < 0 || n < 2) break;
    out.emplace_back(k, n);
    p += static_cast<std::size_t>(n);
  }
  return out;
}

class AudioSideTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_.set_auto_play(true); }
  void pump_frames(int count) {
    for (int k = 0; k < count; ++k) {
      const auto f = pcm_frame(k);
      ASSERT_EQ(side_.pump(f.data(), f.size()), 0) << k;
    }
  }
  void run_steps(int n) {
    for (int i = 0; i < n; ++i) side_.step();
  }
  audiodev::FakeAudioBackend backend_;
  render::Settings settings_;
  render::Pacing pacing_;
  render::Statistics stats_;
  render::AudioSide side_{settings_, pacing_, stats_};
};

TEST_F(AudioSideTest, WithOneAndAHalfSecondsQueuedEveryEleventhSubFrameIsDropped) {
  ASSERT_TRUE(side_.open(&backend_));
  pump_frames(75);  // 1.5 s of 20-ms frames
  run_steps(80);
  EXPECT_EQ(side_.queued_frames(), 0);
  ASSERT_EQ(backend_.output_count(), 1u);
  EXPECT_EQ(backend_.last_output()->rate(), 8020u) << "the device runs 0.25 % fast";
  const auto got = frames_in(backend_.last_output()->samples());
  ASSERT_GE(got.size(), 50u);
  // Frames 0 to 24 are played with more than 1 s queued: the 11th and 22nd go.
  std::vector<int> order;
  for (std::size_t i = 0; i < 23; ++i) order.push_back(got[i].first);
  std::vector<int> want;
  for (int k = 0; k < 25; ++k)
    if (k != 10 && k != 21) want.push_back(k);
  EXPECT_EQ(order, want);
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(got[i].second, 160) << "frame " << got[i].first;
  // Then 1 s or less is queued: each frame loses a sample until about 200 ms remain.
  EXPECT_EQ(got[23].first, 25);
  EXPECT_EQ(got[23].second, 159);
  EXPECT_EQ(got[40].second, 159);
}

struct Heard {
  static void on_audio(void* user, const std::uint8_t* pcm, int length, int bits, int rate, int reserved) {
    auto* h = static_cast<Heard*>(user);
    h->calls.push_back({length, bits, rate, reserved, reinterpret_cast<const short*>(pcm)[1]});
  }
  struct Call {
    int length, bits, rate, reserved;
    short second_sample;
  };
  std::vector<Call> calls;
};

TEST_F(AudioSideTest, CallbackVolumeAndChannelMode) {
  EXPECT_EQ(side_.volume(), 0) << "no device yet";
  ASSERT_TRUE(side_.open(&backend_));
  Heard heard;
  side_.set_callback(&Heard::on_audio, &heard);
  EXPECT_EQ(side_.volume(), 100);
  side_.set_volume(50);
  EXPECT_EQ(side_.volume(), 50);

  // Six 20-ms frames: played (the last ones stretched by a sample), at half volume.
  pump_frames(6);
  run_steps(6);
  ASSERT_EQ(heard.calls.size(), 6u);
  EXPECT_EQ(heard.calls[0].length, 320);
  EXPECT_EQ(heard.calls[0].bits, 16);
  EXPECT_EQ(heard.calls[0].rate, 8000);
  EXPECT_EQ(heard.calls[0].reserved, 0);
  EXPECT_EQ(heard.calls[0].second_sample, 10) << "the decoded samples, before the player's volume";
  auto out = backend_.last_output();
  ASSERT_TRUE(out->wait_buffers(1, kHangGuard));
  const auto mono = out->samples();
  ASSERT_GE(mono.size(), 800u);
  EXPECT_EQ(mono[0], sample_of(0, 0) * 32767 / 65535);
  EXPECT_EQ(mono[1], sample_of(0, 1) * 32767 / 65535);
  EXPECT_NE(mono[1], 0);

  // Left: the player is opened again on a stereo device, the sound on the left side only.
  side_.set_channel_mode(1);
  ASSERT_EQ(backend_.output_count(), 2u);
  out = backend_.last_output();
  EXPECT_EQ(out->channels(), 2u);
  EXPECT_TRUE(backend_.output(0)->closed());
  EXPECT_EQ(side_.volume(), 100) << "a new device starts at full volume";
  side_.set_channel_mode(7);
  EXPECT_EQ(backend_.output_count(), 2u) << "no such mode: nothing reopened";
  for (int k = 0; k < 6; ++k) {
    const auto f = pcm_frame(10 + k);
    ASSERT_EQ(side_.pump(f.data(), f.size()), 0);
  }
  run_steps(6);
  ASSERT_TRUE(out->wait_buffers(1, kHangGuard));
  const auto stereo = out->samples();
  ASSERT_GE(stereo.size(), 4u);
  EXPECT_EQ(stereo[0], sample_of(10, 0));
  EXPECT_EQ(stereo[1], 0);
  EXPECT_EQ(stereo[2], sample_of(10, 1));
  EXPECT_EQ(stereo[3], 0);
}

TEST_F(AudioSideTest, WithoutASoundDeviceAudioIsDiscarded) {
  backend_.refuse("default");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(side_.open(&backend_));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Belmar_Open AudioPlayer_Open: -1.\r\n");
  Heard heard;
  side_.set_callback(&Heard::on_audio, &heard);
  pump_frames(5);
  EXPECT_EQ(side_.queued_frames(), 5);
  side_.step();
  EXPECT_EQ(side_.queued_frames(), 0);
  EXPECT_TRUE(heard.calls.empty());
  EXPECT_EQ(side_.volume(), 0);
}

// An instance without audio leaves its audio thread asleep (a video-only play costs no
// wake-ups of its own), and a pumped frame wakes it at once. Counted, not timed: at the old
// 10-ms cadence the half second below makes about 50 steps.
TEST(InstanceAudioThread, SleepsWithoutAudioAndWakesForAPumpedFrame) {
  ASSERT_EQ(KwTimer_Startup(), 0);
  audiodev::FakeAudioBackend backend;
  backend.set_auto_play(true);
  {
    std::unique_ptr<render::Instance> inst;
    ASSERT_EQ(render::Instance::open(render::DecodeMode::kBuiltIn, inst, &backend), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t idle_steps = inst->audio_steps();
    EXPECT_LE(idle_steps, 3u);
    const auto f = pcm_frame(0);
    ASSERT_EQ(inst->audio().pump(f.data(), f.size()), 0);
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    while (inst->audio().queued_frames() != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(inst->audio().queued_frames(), 0);
    EXPECT_GT(inst->audio_steps(), idle_steps);
  }
  KwTimer_Cleanup();
}

}  // namespace
