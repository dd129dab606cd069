// Audio through libBelmar.so on ALSA's own devices (the test sound cards of tests/alsa): a
// G.711 tone pumped with the video of a live stream is heard at its pitch, the volume and
// channel calls act on the device, and a PC without a sound device still plays video.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "asoundrc.h"
#include "audiocodec/audio_frame_encoder.h"
#include "belmar_fixture.h"
#include "media/bytes.h"
#include "test_media.h"

namespace {

using belmartest::BelmarTest;
using belmartest::Bytes;
using belmartest::Clock;
using belmartest::Pictures;
using std::chrono::milliseconds;

// seconds of a sine at `hz`, 8000 Hz mono, as G.711 A-law media audio frames stamped from 0.
std::vector<Bytes> alaw_tone(double hz, double seconds) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(8000 * seconds));
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 8000));
  int per_packet = 0;
  AudioFrameEncoder* enc = AudioFrameEncoder_Create(1, "G711A", 0, &per_packet);
  EXPECT_NE(enc, nullptr);
  std::vector<Bytes> frames;
  if (!enc) return frames;
  const std::size_t step = static_cast<std::size_t>(per_packet / 2);
  for (std::size_t at = 0; at + step <= pcm.size(); at += step) {
    Bytes out(4096);
    const int n = AudioFrameEncoder_Encode(enc, pcm.data() + at, per_packet, out.data(), static_cast<int>(out.size()));
    if (n <= 12) break;
    out.resize(static_cast<std::size_t>(n));
    frames.push_back(std::move(out));
  }
  AudioFrameEncoder_Delete(enc);
  return frames;
}

std::uint32_t timestamp(const Bytes& frame) { return media::bytes::get_le32(frame.data() + 4); }

// The frequency between lo and hi (0.5 Hz steps) where the samples have most power.
double peak_hz(const std::vector<std::int16_t>& s, double rate, double lo, double hi) {
  double best = 0, best_power = -1;
  for (double f = lo; f <= hi; f += 0.5) {
    // Goertzel's recurrence for one frequency.
    const double c = 2 * std::cos(2 * std::numbers::pi * f / rate);
    double s1 = 0, s2 = 0;
    for (std::int16_t v : s) {
      const double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

TEST_F(BelmarTest, G711ToneWithVideoIsHeardAt440HzOnTheFileDevice) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().file_pcm("out", dir.file("out_%r_%c.raw")).default_pcm("out").install(dir.path());
  const rendertest::Clip clip = rendertest::make_clip({});
  ASSERT_EQ(clip.frames.size(), 50u);
  const std::vector<Bytes> audio = alaw_tone(440, 2);
  ASSERT_GE(audio.size(), 10u);

  Pictures pics;
  hBelmar h = open();
  ASSERT_NE(h, nullptr);
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  // Video and audio pumped as a live camera sends them, each at its timestamp.
  const auto start = Clock::now();
  std::size_t v = 0, a = 0;
  while (v < clip.frames.size() || a < audio.size()) {
    const std::uint32_t vt = v < clip.frames.size() ? 40 * static_cast<std::uint32_t>(v) : UINT32_MAX;
    const std::uint32_t at = a < audio.size() ? timestamp(audio[a]) : UINT32_MAX;
    if (vt <= at) {
      std::this_thread::sleep_until(start + milliseconds(vt));
      ASSERT_EQ(pump(clip.frames[v++]), 0);
    } else {
      std::this_thread::sleep_until(start + milliseconds(at));
      ASSERT_EQ(Belmar_PumpAudioFrame(h, audio[a].data(), static_cast<int>(audio[a].size())), 0);
      ++a;
    }
  }
  // The queues play out at the device's pace; a loaded machine may be late, so wait for the
  // last frame of each rather than for a fixed time.
  EXPECT_EQ(pics.wait(50).size(), 50u);
  std::uint32_t last_audio = 0;
  for (const auto until = Clock::now() + milliseconds(20000); Clock::now() < until;) {
    EXPECT_EQ(Belmar_GetLatestPlayAudioTimeStamp(h, &last_audio), 0);
    if (last_audio == timestamp(audio.back()) && Belmar_GetAudioListLen(h) == 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(last_audio, timestamp(audio.back()));
  EXPECT_EQ(Belmar_GetAudioListLen(h), 0);
  Belmar_Close(h);
  h_ = nullptr;

  // The device ran at 8020 Hz mono; its samples are the stream's own at 8000 Hz.
  const std::vector<std::int16_t> heard = testmedia::read_pcm(dir.file("out_8020_1.raw"));
  ASSERT_GE(heard.size(), 8000u * 3 / 2) << "at least 1.5 s of the 2 s played";
  const double hz = peak_hz(heard, 8000, 400, 480);
  EXPECT_NEAR(hz, 440, 4.4) << "within 1 %";
  double sum = 0;
  for (std::int16_t s : heard) sum += static_cast<double>(s) * s;
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(heard.size())), 8000 / std::numbers::sqrt2, 400);
}

TEST_F(BelmarTest, VolumeAndChannelModeActOnTheDevice) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().file_pcm("out", dir.file("out_%r_%c.raw")).default_pcm("out").install(dir.path());
  hBelmar h = open();
  EXPECT_EQ(Belmar_GetVolume(h), 100);
  Belmar_SetVolume(h, 30);
  EXPECT_EQ(Belmar_GetVolume(h), 30);
  Belmar_SetAudioLRChannel(h, 2);
  EXPECT_EQ(Belmar_GetVolume(h), 100) << "opened again";
  // A frame played in right mode lands on a stereo device.
  const std::vector<Bytes> audio = alaw_tone(440, 0.5);
  for (const Bytes& f : audio) ASSERT_EQ(Belmar_PumpAudioFrame(h, f.data(), static_cast<int>(f.size())), 0);
  for (const auto end = Clock::now() + belmartest::kHangGuard; Belmar_GetAudioListLen(h) > 0 && Clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  Belmar_Close(h);
  h_ = nullptr;
  const std::vector<std::int16_t> stereo = testmedia::read_pcm(dir.file("out_8020_2.raw"));
  ASSERT_GE(stereo.size(), 800u);
  bool left_silent = true, right_heard = false;
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    left_silent = left_silent && stereo[i] == 0;
    right_heard = right_heard || stereo[i + 1] != 0;
  }
  EXPECT_TRUE(left_silent);
  EXPECT_TRUE(right_heard);
}

TEST_F(BelmarTest, WithoutASoundCardVideoStillPlays) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().no_sound_card().install(dir.path());
  testing::internal::CaptureStdout();
  hBelmar h = open();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(out.find("Belmar_Open AudioPlayer_Open: -1.\r\n"), std::string::npos) << out;
  EXPECT_EQ(Belmar_GetVolume(h), 0);
  const std::vector<Bytes> audio = alaw_tone(440, 0.2);
  for (const Bytes& f : audio) EXPECT_EQ(Belmar_PumpAudioFrame(h, f.data(), static_cast<int>(f.size())), 0);
  const rendertest::Clip clip = rendertest::make_clip({});
  Pictures pics;
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  ASSERT_EQ(pump(clip.frames[0]), 0);
  EXPECT_EQ(pics.count(), 1u);
  for (const auto end = Clock::now() + belmartest::kHangGuard; Belmar_GetAudioListLen(h) > 0 && Clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Belmar_GetAudioListLen(h), 0) << "audio without a device is discarded";
}

}  // namespace
