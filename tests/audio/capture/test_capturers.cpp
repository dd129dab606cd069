// The capturers on ALSA's file devices (bytes pass exactly, nothing paces), on the paced
// test sound card and with no sound card: the open sequence with its console lines, the
// waveIn role's packets, the WASAPI role's conversion and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "asoundrc.h"
#include "audiocapturer/audio_capturer.h"
#include "audiodev/alsa_backend.h"
#include "audiodev/diag.h"
#include "rateconverter/rate_converter.h"
#include "test_media.h"

namespace {

using testmedia::Pcm;

// Collects the console lines of the code under test.
class Console {
 public:
  Console() { audiodev::set_diag_sink(&Console::sink, this); }
  ~Console() { audiodev::set_diag_sink(nullptr, nullptr); }
  bool has(const std::string& line) const { return text_.find(line) != std::string::npos; }
  const std::string& text() const { return text_; }

 private:
  static void sink(void* user, std::string_view text) { static_cast<Console*>(user)->text_.append(text); }
  std::string text_;
};

struct Capturer {
  AudioCapturerImpl* c = nullptr;
  ~Capturer() { AudioCapturer_Close(c); }
};

Pcm ramp(std::size_t n, int step) {
  Pcm v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((static_cast<int>(i) * step) % 65536 - 32768);
  return v;
}

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
constexpr std::chrono::seconds kHangGuard{30};

// Reads packets of read_bytes until `bytes` have come or the deadline passes.

Pcm read_packets(AudioCapturerImpl* c, int read_bytes, std::size_t bytes, std::chrono::seconds limit) {
  Pcm got, packet(static_cast<std::size_t>(read_bytes) / 2);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() * 2 < bytes && std::chrono::steady_clock::now() < deadline) {
    int n = read_bytes;
    const int r = AudioCapturer_Read(c, packet.data(), &n);
    EXPECT_GE(r, 0);
    if (r == 0) {
      EXPECT_EQ(n, read_bytes);
      got.insert(got.end(), packet.begin(), packet.end());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return got;
}

// What the converter makes of the whole input pushed 10 ms at a time, as the WASAPI role
// pushes device packets.
Pcm converted(const Pcm& in, int rate, int channels, int out_rate, int block_ms) {
  RateConverter* conv = nullptr;
  EXPECT_EQ(RateConverter_Create(&conv, channels, 2, rate, 1, 2, out_rate, block_ms), 0);
  Pcm out, block(static_cast<std::size_t>(out_rate / 1000 * block_ms));
  const std::size_t chunk = static_cast<std::size_t>((rate + 99) / 100 * channels);
  for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) {
    RateConverter_Push(conv, in.data() + at, static_cast<int>(chunk * 2));
    int bytes = static_cast<int>(block.size() * 2);
    while (RateConverter_Pull(conv, block.data(), &bytes) == 0) out.insert(out.end(), block.begin(), block.end());
  }
  RateConverter_Destroy(conv);
  return out;
}

}  // namespace

// The waveIn role opens first and returns the device's bytes exactly, one packet per read;
// the DMO role is built and passed over, the WASAPI role never made.
TEST(Capturers, WaveInRoleReturnsTheDeviceBytesOnePacketPerRead) {
  testmedia::TempDir dir;
  const Pcm mic = ramp(8000, 7);
  testmedia::write_pcm(dir.file("mic.raw"), mic);
  alsatest::Asoundrc().file_pcm("in", "", dir.file("mic.raw")).default_pcm("in").install(dir.path());

  Console console;
  Capturer cap;
  ASSERT_EQ(AudioCapturer_Open(&cap.c, 960, 8000), 0);
  for (const char* line :
       {"AudioCapturer_Open.. \r\n", "AudioCapturerImpl_dmo::AudioCapturerImpl_dmo\n",
        "AudioCapturer_Open AudioCapturerImpl_dmo::open failed! ret=-1\r\n",
        "AudioCapturerImpl_wavin::AudioCapturerImpl_wavin\n", "AudioCapturerImpl_wavin::open waveInOpen.. 4\r\n",
        "AudioCapturerImpl_wavin::open  ok\r\n", "AudioCapturer_Open ok. \r\n"})
    EXPECT_TRUE(console.has(line)) << line;
  EXPECT_FALSE(console.has("wasapi")) << console.text();
  int own = -1;
  EXPECT_EQ(AudioCapturer_HasAEC(cap.c, &own), 0);
  EXPECT_EQ(own, 0);

  ASSERT_EQ(AudioCapturer_Start(cap.c), 0);
  Pcm buf(480);
  int small = 958;
  EXPECT_EQ(AudioCapturer_Read(cap.c, buf.data(), &small), -2);
  const Pcm got = read_packets(cap.c, 960, 8 * 960, kHangGuard);
  ASSERT_EQ(got.size(), 8u * 480u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), mic.begin()));
  AudioCapturer_Stop(cap.c);
}

// The WASAPI role takes the device's own rate and channels (the asoundrc fixes them) and
// gives 8-kHz mono packets equal to the converter's output of the same input, in blocks of
// the read size: 60 ms for G.711, 90 ms for the 10-ms codecs.
TEST(Capturers, WasapiRoleConvertsTheDevicesOwnFormat) {
  struct Case {
    unsigned rate, channels;
    int read_bytes;
  } cases[] = {{48000, 2, 960}, {44100, 2, 960}, {44100, 1, 1440}, {8000, 2, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
    testmedia::TempDir dir;
    Pcm mic = ramp(static_cast<std::size_t>(c.rate) * c.channels, 13);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>(mic[i] / 2);
    testmedia::write_pcm(dir.file("mic.raw"), mic);
    alsatest::Asoundrc()
        .file_pcm("file", "", dir.file("mic.raw"))
        .raw("pcm.native {\n  type plug\n  slave {\n    pcm \"file\"\n    rate " + std::to_string(c.rate) +
             "\n    channels " + std::to_string(c.channels) + "\n  }\n}\n")
        .default_pcm("native")
        .install(dir.path());

    Console console;
    auto cap = make_wasapi_capturer(audiodev::alsa_backend(), 1, 8000, 16);
    ASSERT_EQ(cap->open(c.read_bytes), 0) << console.text();
    EXPECT_TRUE(console.has("nSamplesPerSec  : " + std::to_string(c.rate) + "\r\n")) << console.text();
    EXPECT_TRUE(console.has(" Channels       : " + std::to_string(c.channels) + "\r\n"));
    EXPECT_TRUE(console.has("use vy resample algorithm!!!!!\r\n"));
    ASSERT_EQ(cap->start(), 0);
    Pcm buf(static_cast<std::size_t>(c.read_bytes));
    int small = c.read_bytes - 2;
    EXPECT_EQ(cap->read(buf.data(), &small), -2);

    const int block_ms = c.read_bytes / 16;
    const Pcm expected = converted(mic, static_cast<int>(c.rate), static_cast<int>(c.channels), 8000, block_ms);
    ASSERT_GE(expected.size(), 5u * static_cast<std::size_t>(c.read_bytes / 2));
    Pcm got, packet(static_cast<std::size_t>(c.read_bytes / 2));
    for (int tries = 0; tries < 2000 && got.size() < expected.size(); ++tries) {
      int n = c.read_bytes;
      const int r = cap->read(packet.data(), &n);
      ASSERT_GE(r, 0);
      if (r == 0) {
        ASSERT_EQ(n, c.read_bytes);
        got.insert(got.end(), packet.begin(), packet.end());
      }
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    cap->stop();
  }
}

// The default device takes only 48000 Hz stereo (the paced card without ALSA's plug layer):
// the waveIn role cannot open at 8000 Hz mono, so the sequence takes the WASAPI role.
TEST(Capturers, OpenFallsBackToTheWasapiRole) {
  testmedia::TempDir dir;
  const Pcm mic = ramp(48000 * 2, 11);
  testmedia::write_pcm(dir.file("mic.raw"), mic);
  alsatest::PacedPcm card;
  card.capture_file = dir.file("mic.raw");
  card.rate = 48000;
  card.channels = 2;
  alsatest::Asoundrc().paced_pcm("!default", card).install(dir.path());

  Console console;
  Capturer cap;
  ASSERT_EQ(AudioCapturer_Open(&cap.c, 960, 8000), 0) << console.text();
  EXPECT_TRUE(console.has("AudioCapturer_Open AudioCapturerImpl_wavin::open failed! ret=-5\r\n")) << console.text();
  EXPECT_TRUE(console.has("AudioCapturerImpl_wasapi::AudioCapturerImpl_wasapi\n"));
  EXPECT_TRUE(console.has("AudioCapturer_Open ok. \r\n"));
  ASSERT_EQ(AudioCapturer_Start(cap.c), 0);
  const Pcm got = read_packets(cap.c, 960, 5 * 960, kHangGuard);
  ASSERT_EQ(got.size(), 5u * 480u);
  const Pcm expected = converted(mic, 48000, 2, 8000, 60);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

TEST(Capturers, OpenRefusals) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().no_sound_card().install(dir.path());
  Console console;
  AudioCapturerImpl* cap = nullptr;
  EXPECT_EQ(AudioCapturer_Open(&cap, 16001, 8000), -2);
  EXPECT_TRUE(console.has("AudioCapturer_Open failed! 1\r\n"));
  // Neither role opens: the WASAPI role's error comes back.
  const int r = AudioCapturer_Open(&cap, 960, 8000);
  EXPECT_LT(r, 0);
  EXPECT_EQ(cap, nullptr);
  EXPECT_TRUE(console.has("AudioCapturer_Open AudioCapturerImpl_wavin::open failed! ret=-5\r\n")) << console.text();
  EXPECT_TRUE(console.has("AudioCapturer_Open AudioCapturerImpl_wasapi::open failed! ret=" + std::to_string(r)));
  // The DMO role has no counterpart here.
  auto dmo = make_dmo_capturer(1, 8000, 16);
  EXPECT_EQ(dmo->open(960), -1);
  EXPECT_EQ(dmo->open(16002), -2);  // more than one second
  int bytes = 960;
  EXPECT_EQ(AudioCapturer_Read(nullptr, nullptr, &bytes), -4);
  EXPECT_EQ(AudioCapturer_Start(nullptr), -4);
  EXPECT_EQ(AudioCapturer_HasAEC(nullptr, &bytes), -1);
}
