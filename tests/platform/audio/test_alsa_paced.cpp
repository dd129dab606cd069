// The ALSA streams on the paced test sound card: output is played at the clock's pace, so
// "done", the ring, underruns, overruns and dropping at close show as on a real card.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asoundrc.h"
#include "audiodev/alsa_backend.h"
#include "test_media.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
  std::vector<std::int16_t> v(n);
  for (auto& s : v) s = static_cast<std::int16_t>((seed = seed * 1103515245u + 12345u) >> 16);
  return v;
}

std::vector<std::int16_t> concat(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Frames the card has taken into its ring, from its transfer log.
std::uint64_t logged_frames(const std::string& log) {
  const auto bytes = testmedia::read_file(log);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::uint64_t ns, first, frames, total = 0;
  while (in >> ns >> first >> frames) total += frames;
  return total;
}

// How long a wait for what the paced card should do soon may last: it only guards a hang, so
// it holds on a loaded machine under the sanitizers.
constexpr milliseconds kHangGuard = 30s;

template <class Pred>
bool wait_until(Pred pred, milliseconds limit = kHangGuard) {
  auto end = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct PacedPlayback : ::testing::Test {
  testmedia::TempDir dir;
  std::string out = dir.file("speaker.raw"), log = dir.file("speaker.log");
  void SetUp() override {
    alsatest::Asoundrc().paced_pcm("speaker", {out, "", log}).default_pcm("speaker").install(dir.path());
  }
  std::unique_ptr<audiodev::PlaybackStream> open(unsigned rate = 8000) {
    std::unique_ptr<audiodev::PlaybackStream> s;
    EXPECT_EQ(audiodev::alsa_backend().open_playback("default", rate, 1, &s), 0);
    return s;
  }
};

}  // namespace

TEST_F(PacedPlayback, BufferIsDoneWhenItsLastFrameHasPlayed) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto pcm = noise(2400, 1);  // 300 ms
  std::uint64_t mark = 0;
  auto t0 = steady_clock::now();
  ASSERT_EQ(s->queue(pcm, &mark), 0);
  EXPECT_FALSE(s->done(mark));
  ASSERT_TRUE(wait_until([&] { return s->done(mark); }));
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 280ms);
  s.reset();
  EXPECT_EQ(testmedia::read_pcm(out), pcm);
}

TEST_F(PacedPlayback, RingTakesThreeSecondsAtOnceAndCloseDropsTheRest) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto pcm = noise(24000, 2);  // 3 s
  std::uint64_t mark = 0;
  ASSERT_EQ(s->queue(pcm, &mark), 0);
  // The whole buffer entered the card's ring inside queue(): nothing waits in a backlog.
  EXPECT_EQ(logged_frames(log), 24000u);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(s->done(mark));
  s.reset();
  // Only what the clock played before the close reached the speaker.
  const auto played = testmedia::read_pcm(out);
  EXPECT_GE(played.size(), 1200u);   // 150 ms
  EXPECT_LE(played.size(), 12000u);  // 1.5 s on a loaded machine
  EXPECT_TRUE(std::equal(played.begin(), played.end(), pcm.begin()));
}

TEST_F(PacedPlayback, UnderrunCountsEarlierBuffersDoneAndPlaybackGoesOn) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto a = noise(800, 3), b = noise(800, 4);  // 100 ms each
  std::uint64_t mark_a = 0, mark_b = 0;
  ASSERT_EQ(s->queue(a, &mark_a), 0);
  std::this_thread::sleep_for(250ms);  // the ring runs dry
  ASSERT_EQ(s->queue(b, &mark_b), 0);
  EXPECT_TRUE(s->done(mark_a));
  EXPECT_FALSE(s->done(mark_b));
  ASSERT_TRUE(wait_until([&] { return s->done(mark_b); }));
  s.reset();
  EXPECT_EQ(testmedia::read_pcm(out), concat(a, b));
}

TEST(PacedPlaybackConverted, UnderrunIsSeenThroughAlsasRateConverter) {
  // A card that only takes 48 kHz stereo: ALSA's plug layer converts, and reports the
  // underrun of the card below only in its state.
  testmedia::TempDir dir;
  alsatest::PacedPcm card;
  card.playback_file = dir.file("speaker.raw");
  card.rate = 48000;
  card.channels = 2;
  alsatest::Asoundrc().paced_pcm("speaker", card).default_pcm("speaker").install(dir.path());
  std::unique_ptr<audiodev::PlaybackStream> s;
  ASSERT_EQ(audiodev::alsa_backend().open_playback("default", 8020, 1, &s), 0);
  EXPECT_EQ(s->rate(), 8020u);
  const auto a = noise(802, 3), b = noise(802, 4);
  std::uint64_t mark_a = 0, mark_b = 0;
  ASSERT_EQ(s->queue(a, &mark_a), 0);
  std::this_thread::sleep_for(250ms);
  ASSERT_EQ(s->queue(b, &mark_b), 0);
  EXPECT_TRUE(s->done(mark_a));
  ASSERT_TRUE(wait_until([&] { return s->done(mark_b); }));
  s.reset();
  // Both buffers reached the card: 2 x 100 ms of 48 kHz stereo, give or take the converter.
  EXPECT_NEAR(static_cast<double>(testmedia::read_file(card.playback_file).size()), 2 * 4800 * 4, 2 * 4800 * 4 * 0.05);
}

namespace {

struct PacedCapture : ::testing::Test {
  testmedia::TempDir dir;
  std::vector<std::int16_t> mic = noise(48000 * 2, 5);  // 1 s of 48 kHz stereo
  void SetUp() override {
    testmedia::write_pcm(dir.file("mic.raw"), mic);
    alsatest::PacedPcm card;
    card.capture_file = dir.file("mic.raw");
    card.rate = 48000;
    card.channels = 2;
    alsatest::Asoundrc().paced_pcm("mic", card).default_pcm("mic").install(dir.path());
  }
  // Reads n frames in blocks of `block` frames, waiting between tries.
  static std::vector<std::int16_t> collect(audiodev::CaptureStream& s, std::size_t frames, std::size_t block) {
    std::vector<std::int16_t> got, buf(block * s.channels());
    auto end = steady_clock::now() + kHangGuard;
    while (got.size() < frames * s.channels() && steady_clock::now() < end) {
      int r = s.read(buf);
      if (r < 0) break;
      if (r == 0)
        got.insert(got.end(), buf.begin(), buf.end());
      else if (s.wait(10) < 0)
        break;
    }
    return got;
  }
};

}  // namespace

TEST_F(PacedCapture, NativeOpenTakesTheCardsRateAndChannelsAndReadsWholeBlocks) {
  std::unique_ptr<audiodev::CaptureStream> s;
  ASSERT_EQ(audiodev::alsa_backend().open_capture("default", 0, 0, &s), 0);
  EXPECT_EQ(s->rate(), 48000u);
  EXPECT_EQ(s->channels(), 2u);

  // Not started: nothing comes, and the wait gives up after its 10 ms.
  std::vector<std::int16_t> buf(480 * 2);
  EXPECT_EQ(s->read(buf), 1);
  auto t0 = steady_clock::now();
  EXPECT_EQ(s->wait(10), 1);
  EXPECT_LT(steady_clock::now() - t0, 1000ms) << "a hang guard: a loaded machine may wake the wait late";

  ASSERT_EQ(s->start(), 0);
  t0 = steady_clock::now();
  auto got = collect(*s, 4800, 480);  // 100 ms in 10-ms blocks
  EXPECT_GE(steady_clock::now() - t0, 90ms);
  ASSERT_EQ(got.size(), 9600u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), mic.begin()));
}

TEST_F(PacedCapture, ConvertedOpenGivesTheRateAskedAndOverrunIsRecovered) {
  std::unique_ptr<audiodev::CaptureStream> s;
  ASSERT_EQ(audiodev::alsa_backend().open_capture("default", 8000, 1, &s), 0);
  EXPECT_EQ(s->rate(), 8000u);
  EXPECT_EQ(s->channels(), 1u);
  ASSERT_EQ(s->start(), 0);
  EXPECT_EQ(collect(*s, 480, 480).size(), 480u);
  EXPECT_EQ(s->gaps(), 0u);
  // Nobody reads for longer than the ring holds: the overrun is recovered and counted as
  // a gap, capture goes on.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(collect(*s, 960, 480).size(), 960u);
  EXPECT_GE(s->gaps(), 1u);
}

// A reader that waits for whole reads is woken once per read: every wait that says ready is
// followed by a read that is served whole, in the card's order. The wake fd ends a wait
// that the device would not; without either, the wait times out.
TEST_F(PacedCapture, WaitForReadWakesForWholeReadsOrTheWakeFd) {
  std::unique_ptr<audiodev::CaptureStream> s;
  ASSERT_EQ(audiodev::alsa_backend().open_capture("default", 0, 0, &s), 0);
  ASSERT_EQ(s->start(), 0);
  std::vector<std::int16_t> got, buf(2400 * 2);  // 50 ms, five periods of the device
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(s->wait_for_read(2400, -1, 5000), 0);
    ASSERT_EQ(s->read(buf), 0) << "read " << i;
    got.insert(got.end(), buf.begin(), buf.end());
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), mic.begin()));

  EXPECT_EQ(s->wait_for_read(48000, -1, 20), 1);  // a second's read is not there in 20 ms

  const int wake = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto t0 = steady_clock::now();
  EXPECT_EQ(s->wait_for_read(48000, wake, 10000), 0);
  EXPECT_LT(steady_clock::now() - t0, 5s);  // guards a hang only
  ::close(wake);
}
