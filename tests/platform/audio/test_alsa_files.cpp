// The ALSA streams on ALSA's file device (bytes pass exactly both ways, nothing paces) and
// with no sound card at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "asoundrc.h"
#include "audiodev/alsa_backend.h"
#include "audiodev/diag.h"
#include "test_media.h"

namespace {

std::vector<std::int16_t> ramp(std::size_t n, int step) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((static_cast<int>(i) * step) % 65536 - 32768);
  return v;
}

}  // namespace

TEST(AlsaFileDevice, PlaybackPassesBytesAtTheRateAskedAndVolumeScales) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().file_pcm("out", dir.file("play_%r_%c.raw")).default_pcm("out").install(dir.path());
  auto& backend = audiodev::alsa_backend();

  const auto a = ramp(4000, 7), b = ramp(960, 13);
  {
    std::unique_ptr<audiodev::PlaybackStream> s;
    ASSERT_EQ(backend.open_playback("default", 8020, 1, &s), 0);
    EXPECT_EQ(s->rate(), 8020u);
    EXPECT_EQ(s->channels(), 1u);
    std::uint64_t mark_a = 0, mark_b = 0;
    ASSERT_EQ(s->queue(a, &mark_a), 0);
    ASSERT_EQ(s->queue(b, &mark_b), 0);
    EXPECT_EQ(mark_a, 4000u);
    EXPECT_EQ(mark_b, 4960u);
    // The null device takes every frame at once: played as soon as written.
    EXPECT_TRUE(s->done(mark_b));
  }
  auto both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(testmedia::read_pcm(dir.file("play_8020_1.raw")), both);

  // A stereo stream at half volume on the left, silent on the right.
  {
    std::unique_ptr<audiodev::PlaybackStream> s;
    ASSERT_EQ(backend.open_playback("default", 16040, 2, &s), 0);
    s->set_volume({0x8000, 0});
    std::vector<std::int16_t> frames = {1000, 1000, -2000, -2000};
    std::uint64_t mark = 0;
    ASSERT_EQ(s->queue(frames, &mark), 0);
    EXPECT_EQ(mark, 2u);
  }
  EXPECT_EQ(testmedia::read_pcm(dir.file("play_16040_2.raw")), (testmedia::Pcm{500, 0, -1000, 0}));
}

TEST(AlsaFileDevice, CaptureReadsExactlyTheFramesAsked) {
  testmedia::TempDir dir;
  const auto mic = ramp(16000, 3);
  testmedia::write_pcm(dir.file("mic.raw"), mic);
  alsatest::Asoundrc().file_pcm("in", "", dir.file("mic.raw")).default_pcm("in").install(dir.path());

  std::unique_ptr<audiodev::CaptureStream> s;
  ASSERT_EQ(audiodev::alsa_backend().open_capture("default", 8000, 1, &s), 0);
  EXPECT_EQ(s->rate(), 8000u);
  EXPECT_EQ(s->channels(), 1u);
  std::vector<std::int16_t> got, block(480);
  ASSERT_EQ(s->start(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // guards a hang only
  while (got.size() < 9600 && std::chrono::steady_clock::now() < deadline) {
    int r = s->read(block);
    ASSERT_GE(r, 0);
    if (r == 0)
      got.insert(got.end(), block.begin(), block.end());
    else
      ASSERT_GE(s->wait(10), 0);
  }
  ASSERT_EQ(got.size(), 9600u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), mic.begin()));
}

TEST(AlsaFileDevice, NoSoundCardFailsAtOnceAndAlsasLinesGoThroughTheDiagnosticPrint) {
  testmedia::TempDir dir;
  alsatest::Asoundrc().no_sound_card().install(dir.path());
  std::string lines;
  audiodev::set_diag_sink([](void* user, std::string_view t) { static_cast<std::string*>(user)->append(t); }, &lines);
  auto& backend = audiodev::alsa_backend();
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<audiodev::PlaybackStream> p;
  std::unique_ptr<audiodev::CaptureStream> c;
  EXPECT_LT(backend.open_playback("default", 8020, 1, &p), 0);
  EXPECT_LT(backend.open_playback(audiodev::device_name(0), 8020, 1, &p), 0);
  EXPECT_LT(backend.open_capture("default", 8000, 1, &c), 0);
  // At once: no retry (a hang guard, generous for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(p, nullptr);
  // A name ALSA does not know: ALSA says so in its own words.
  EXPECT_LT(backend.open_playback("no_such_device", 8020, 1, &p), 0);
  audiodev::set_diag_sink(nullptr, nullptr);
  EXPECT_NE(lines.find("ALSA lib "), std::string::npos) << lines;
  EXPECT_NE(lines.find("no_such_device"), std::string::npos) << lines;
}
