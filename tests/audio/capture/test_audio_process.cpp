// The processing stage over webrtc-audio-processing: its set-up, the blocks it processes,
// the silence decision against a tick the test moves, echo cancellation and noise
// suppression on synthetic speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audioprocess/audio_process.h"
#include "test_media.h"

// webrtc's headers after the facade: their defines come with the target.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace {

using testmedia::Pcm;

struct Stage {
  AudioProcess* h = nullptr;
  explicit Stage(int rate) { EXPECT_EQ(AudioProcess_Create(rate, &h), 0); }
  ~Stage() { AudioProcess_Destroy(h); }
};

std::uint32_t g_tick = 0;
std::uint32_t test_tick() { return g_tick; }

double power(const Pcm& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) s += double(x[i]) * x[i];
  return s;
}

// Speech repeated to `samples` long.
Pcm speech_of(std::size_t samples, std::size_t offset) {
  const Pcm& s = testmedia::speech(8000);
  Pcm out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = s[(i + offset) % s.size()];
  return out;
}

Pcm sox_white_noise(double seconds, double volume) {
  testmedia::TempDir dir;
  const std::string raw = dir.file("noise.raw");
  EXPECT_EQ(testmedia::run("sox -R -n -r 8000 -b 16 -c 1 -e signed-integer -t raw '" + raw + "' synth " +
                           std::to_string(seconds) + " whitenoise vol " + std::to_string(volume)),
            0);
  return testmedia::read_pcm(raw);
}

}  // namespace

// Init asks for mobile echo control too; the module refuses it while full echo
// cancellation is on. Everything else runs at the stage's rate, mono.
TEST(AudioProcess, StartsWithEveryPartOnButMobileEchoControl) {
  for (int rate : {8000, 16000}) {
    Stage s(rate);
    webrtc::AudioProcessing* apm = audioprocess::module_of(s.h);
    ASSERT_NE(apm, nullptr);
    EXPECT_TRUE(apm->echo_cancellation()->is_enabled());
    EXPECT_FALSE(apm->echo_control_mobile()->is_enabled());
    EXPECT_FALSE(apm->echo_cancellation()->is_drift_compensation_enabled());
    EXPECT_EQ(apm->echo_cancellation()->suppression_level(), webrtc::EchoCancellation::kModerateSuppression);
    EXPECT_TRUE(apm->gain_control()->is_enabled());
    EXPECT_EQ(apm->gain_control()->mode(), webrtc::GainControl::kAdaptiveAnalog);
    EXPECT_TRUE(apm->high_pass_filter()->is_enabled());
    EXPECT_TRUE(apm->noise_suppression()->is_enabled());
    EXPECT_EQ(apm->noise_suppression()->level(), webrtc::NoiseSuppression::kHigh);
    EXPECT_TRUE(apm->voice_detection()->is_enabled());
    EXPECT_EQ(apm->voice_detection()->likelihood(), webrtc::VoiceDetection::kVeryLowLikelihood);
    EXPECT_TRUE(apm->level_estimator()->is_enabled());
    EXPECT_EQ(apm->proc_sample_rate_hz(), rate);
    EXPECT_EQ(apm->num_input_channels(), 1);
    EXPECT_EQ(apm->num_reverse_channels(), 1);

    // Only enable == 1 switches on.
    AudioProcess_SetEnableVAD(s.h, 2);
    EXPECT_FALSE(apm->voice_detection()->is_enabled());
    AudioProcess_SetEnableVAD(s.h, 1);
    EXPECT_TRUE(apm->voice_detection()->is_enabled());
  }
  AudioProcess* h = nullptr;
  EXPECT_NE(AudioProcess_Create(0, &h), 0);
  EXPECT_EQ(h, nullptr);
}

// 500 samples at 8000 Hz are six blocks: the last 20 samples pass untouched.
TEST(AudioProcess, ProcessesWholeBlocksOnly) {
  Stage s(8000);
  const Pcm in = speech_of(500, 4000);
  Pcm pcm = in;
  AudioProcess_Process(s.h, pcm.data(), 500);
  EXPECT_TRUE(std::equal(pcm.begin() + 480, pcm.end(), in.begin() + 480));
  EXPECT_FALSE(std::equal(pcm.begin(), pcm.begin() + 480, in.begin()));
  // Fewer samples than a block: nothing changes.
  Pcm short_packet(in.begin(), in.begin() + 79);
  AudioProcess_Process(s.h, short_packet.data(), 79);
  EXPECT_TRUE(std::equal(short_packet.begin(), short_packet.end(), in.begin()));
}

// Silence, speech, silence in 60-ms packets with the tick moving 60 ms per packet. A twin
// stage fed the same blocks one at a time tells which packets had voice in every block
// (the module is deterministic); a packet is silence when it is not fully voiced and no
// fully voiced packet came within 600 ms, "never voiced" counting as long ago. The tick
// may wrap around in between. With voice detection off, nothing is silence.
TEST(AudioProcess, SilenceComesSixHundredMillisecondsAfterTheLastVoicedPacket) {
  constexpr std::size_t kPacket = 480, kBlock = 80;
  Pcm signal(static_cast<std::size_t>(0.3 * 8000), 0);
  const Pcm talk = speech_of(2 * 8000, 0);
  signal.insert(signal.end(), talk.begin(), talk.end());
  signal.resize(signal.size() + 12 * kPacket, 0);
  const std::size_t packets = signal.size() / kPacket;

  std::vector<bool> fully_voiced(packets, true);
  {
    Stage twin(8000);
    webrtc::AudioProcessing* apm = audioprocess::module_of(twin.h);
    for (std::size_t p = 0; p < packets; ++p)
      for (std::size_t b = 0; b < kPacket / kBlock; ++b) {
        Pcm block(signal.begin() + p * kPacket + b * kBlock, signal.begin() + p * kPacket + (b + 1) * kBlock);
        AudioProcess_Process(twin.h, block.data(), kBlock);
        if (!apm->voice_detection()->stream_has_voice()) fully_voiced[p] = false;
      }
  }
  std::vector<int> expected(packets);
  long last = -1;
  for (std::size_t p = 0; p < packets; ++p) {
    if (fully_voiced[p]) last = static_cast<long>(p);
    expected[p] = fully_voiced[p] ? 0 : (last < 0 || (static_cast<long>(p) - last) * 60 >= 600) ? 1 : 0;
  }
  // The timeline has all three phases: silence at once, speech, silence ten packets after
  // the last fully voiced packet.
  ASSERT_GE(last, 6);
  EXPECT_EQ(expected[0], 1);
  EXPECT_EQ(expected[static_cast<std::size_t>(last) + 9], 0);
  EXPECT_EQ(expected[static_cast<std::size_t>(last) + 10], 1);

  for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 1500u}) {
    for (bool vad : {true, false}) {
      SCOPED_TRACE("tick from " + std::to_string(start) + (vad ? ", detection on" : ", detection off"));
      Stage s(8000);
      audioprocess::set_tick(s.h, test_tick);
      AudioProcess_SetEnableVAD(s.h, vad ? 1 : 0);
      g_tick = start;
      for (std::size_t p = 0; p < packets; ++p, g_tick += 60) {
        Pcm packet(signal.begin() + p * kPacket, signal.begin() + (p + 1) * kPacket);
        ASSERT_EQ(AudioProcess_Process(s.h, packet.data(), kPacket), vad ? expected[p] : 0) << "packet " << p;
      }
    }
  }
}

// The far end is speech A; the microphone hears A through a short room response 64 ms
// later, and speech B in two double-talk stretches. After 2 s the echo in the far-only
// stretches is at least 15 dB down. Far-end audio written once serves one packet only.
TEST(AudioProcess, EchoCancellationTakesTheEchoDown) {
  constexpr int kDelayMs = 64;
  constexpr std::size_t kPacket = 480, kDelay = kDelayMs * 8;
  const std::size_t n = 10 * 8000;
  const Pcm far = speech_of(n, 0), near_talk = speech_of(n, 23000);
  const double room[] = {0.5, 0.0, 0.3, -0.15, 0.08, -0.04};
  auto talking = [](std::size_t i) {
    const double t = i / 8000.0;
    return (t >= 3.5 && t < 5.0) || (t >= 7.0 && t < 8.0);
  };
  Pcm mic(n);
  for (std::size_t i = 0; i < n; ++i) {
    double echo = 0;
    for (std::size_t k = 0; k < std::size(room); ++k)
      if (i >= kDelay + k) echo += room[k] * far[i - kDelay - k];
    mic[i] = static_cast<std::int16_t>(std::lround(echo + (talking(i) ? 0.8 * near_talk[i] : 0.0)));
  }

  Stage s(8000);
  AudioProcess_SetDelayOfAEC(s.h, kDelayMs);
  Pcm out = mic;
  for (std::size_t at = 0; at + kPacket <= n; at += kPacket) {
    AudioProcess_WriteFarPCM(s.h, far.data() + at, kPacket);
    AudioProcess_Process(s.h, out.data() + at, kPacket);
  }
  double in_power = 0, out_power = 0;
  for (std::size_t i = 2 * 8000; i < n; ++i)
    if (!talking(i) && !talking(i > 4000 ? i - 4000 : 0)) {  // far only, and 0.5 s past double talk
      in_power += double(mic[i]) * mic[i];
      out_power += double(out[i]) * out[i];
    }
  const double erle = 10 * std::log10(in_power / out_power);
  EXPECT_GE(erle, 15.0);
  std::printf("ERLE %.1f dB\n", erle);
}

// Speech in white noise (made by sox): the noise floor, measured where only noise is, goes
// down by at least 10 dB while the speech stays.
TEST(AudioProcess, NoiseSuppressionLowersTheNoiseFloor) {
  const Pcm noise = sox_white_noise(8.0, 0.05);
  ASSERT_EQ(noise.size(), 64000u);
  const Pcm talk = speech_of(5 * 8000, 0);
  Pcm mic = noise;
  for (std::size_t i = 0; i < talk.size(); ++i)
    mic[8000 + i] = static_cast<std::int16_t>(std::clamp(mic[8000 + i] + talk[i], -32768, 32767));

  Stage s(8000);
  AudioProcess_SetEnableAEC(s.h, 0);
  Pcm out = mic;
  for (std::size_t at = 0; at + 480 <= out.size(); at += 480) AudioProcess_Process(s.h, out.data() + at, 480);
  const std::size_t from = 6 * 8000 + 2000, to = 8 * 8000;  // noise only, after the speech
  const double floor_drop = 10 * std::log10(power(mic, from, to) / power(out, from, to));
  const double speech_kept = 10 * std::log10(power(out, 8000, 6 * 8000) / power(mic, 8000, 6 * 8000));
  EXPECT_GE(floor_drop, 10.0);
  EXPECT_GT(speech_kept, -6.0);
  std::printf("noise floor %.1f dB down, speech %.1f dB\n", floor_drop, speech_kept);
}
