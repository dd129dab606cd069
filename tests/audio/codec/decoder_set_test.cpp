// The decoder set in built-in mode: sizes of every codec, the limits on frames, the speed
// rules and lengths that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "audiocodec/audio_frame_decoder.h"
#include "frame_builders.h"

using testframes::Bytes;
using testframes::Pcm;

namespace {

struct SetDeleter {
  void operator()(AudioFrameDecoder* s) const { AudioFrameDecoder_Delete(s); }
};
using Set = std::unique_ptr<AudioFrameDecoder, SetDeleter>;

Set make_set() {
  Set s(AudioFrameDecoder_Create());
  EXPECT_TRUE(s);
  return s;
}

int decode(AudioFrameDecoder* s, const Bytes& f, int speed = 0, Pcm* out = nullptr) {
  // An exact-size heap copy, so that any read past the frame is caught.
  auto copy = std::make_unique<std::uint8_t[]>(f.size());
  std::memcpy(copy.get(), f.data(), f.size());
  short* pcm = nullptr;
  const int n = AudioFrameDecoder_Decode(s, copy.get(), static_cast<int>(f.size()), speed, &pcm);
  if (out) out->assign(pcm && n > 0 ? pcm : nullptr, pcm && n > 0 ? pcm + n / 2 : nullptr);
  return n;
}

Pcm tone(std::size_t n) {
  Pcm p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
  return p;
}

}  // namespace

TEST(DecoderSet, EveryCodecGivesItsSizes) {
  struct Case {
    const char* name;
    std::size_t frame_bytes;
    int pcm_bytes;
  };
  const Case cases[] = {
      {"G711A", 516, 960},    {"G711U", 516, 960},    {"ADPCM", 280, 960},    {"AMR", 82, 960},
      {"G711A10", 820, 1440}, {"G711U10", 820, 1440}, {"ADPCM10", 496, 1440}, {"OPUS", 0, 640},
  };
  const Pcm& speech = testmedia::speech(8000);
  const Pcm& wide = testmedia::speech(16000);
  for (const Case& c : cases) {
    const bool opus = std::string(c.name) == "OPUS";
    const auto frames = testframes::encode_all(c.name, opus ? wide : speech, 5);
    ASSERT_EQ(frames.size(), 5u) << c.name;
    Set s = make_set();
    for (const Bytes& f : frames) {
      if (c.frame_bytes) {
        EXPECT_EQ(f.size(), c.frame_bytes) << c.name;
      }
      EXPECT_EQ(decode(s.get(), f), c.pcm_bytes) << c.name;
    }
  }
}

TEST(DecoderSet, RawPcmIsCopied) {
  Bytes payload(100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  Set s = make_set();
  Pcm out;
  ASSERT_EQ(decode(s.get(), testframes::fixed_frame(104, 2, 0, 2, {payload, payload}), 0, &out), 200);
  EXPECT_EQ(std::memcmp(out.data(), payload.data(), 100), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<std::uint8_t*>(out.data()) + 100, payload.data(), 100), 0);
}

TEST(DecoderSet, LimitsOnFrames) {
  const Bytes one = testframes::encode_all("G711A", tone(480), 1).at(0);
  Bytes payload(one.begin() + 32, one.end());
  struct Case {
    const char* what;
    Bytes frame;
    int result;
  };
  Bytes count11 = testframes::fixed_frame(488, 11, 960, 3, std::vector<Bytes>(11, payload));
  Bytes codec10 = testframes::fixed_frame(488, 1, 960, 10, {payload});
  Bytes second_cut = testframes::fixed_frame(488, 2, 960, 3, {payload, payload});
  second_cut.resize(second_cut.size() - 1);
  Bytes later_codec_ignored = testframes::fixed_frame(488, 2, 960, 3, {payload, payload});
  later_codec_ignored[28 + 488] = 10;
  Bytes item_overruns = testframes::variable_frame(320, 2, {Bytes(60, 1), Bytes(60, 2)});
  item_overruns[28 + 68] = 0xFF;  // the second item claims more than is there
  const Case cases[] = {
      {"one G.711 sub-frame", testframes::fixed_frame(488, 1, 960, 3, {payload}), 960},
      {"count 11 reaches 21120 bytes", count11, -1},
      {"ten sub-frames fit", testframes::fixed_frame(488, 10, 960, 3, std::vector<Bytes>(10, payload)), 9600},
      {"codec 10 is not assigned", codec10, 0},
      {"a sub-frame not wholly inside ends the frame", second_cut, 960},
      {"later codec bytes are not read", later_codec_ignored, 1920},
      {"an item not wholly inside ends the frame", item_overruns, 60},
      {"shorter than its heads", Bytes(one.begin(), one.begin() + 28), -1},
      {"sub-frame size below its head", testframes::fixed_frame(3, 1, 960, 3, {Bytes{}}), -1},
  };
  for (const Case& c : cases) {
    Set s = make_set();
    EXPECT_EQ(decode(s.get(), c.frame), c.result) << c.what;
  }
}

TEST(DecoderSet, SpeedRules) {
  const Bytes frame = testframes::encode_all("G711A", tone(480), 1).at(0);
  struct Case {
    int speed;
    std::vector<int> results;  // over consecutive one-sub-frame frames
    int drops;
  };
  const Case cases[] = {
      {20, {960, 0, 960, 0}, 2},
      {11, {960, 960, 960, 960, 960, 960, 960, 960, 960, 960, 0, 960}, 1},
      {21, {0, 0, 0}, 3},
      {0, {960, 960}, 0},
  };
  for (const Case& c : cases) {
    Set s = make_set();
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < c.results.size(); ++i)
      EXPECT_EQ(decode(s.get(), frame, c.speed), c.results[i]) << "speed " << c.speed << " frame " << i;
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < c.drops; ++i) expected += "drop: " + std::to_string(c.speed) + ".\r\n";
    EXPECT_EQ(printed, expected) << "speed " << c.speed;
  }

  Set s = make_set();
  Pcm normal, stretched, shrunk;
  ASSERT_EQ(decode(s.get(), frame, 0, &normal), 960);
  ASSERT_EQ(decode(s.get(), frame, 1, &stretched), 962);
  EXPECT_EQ(stretched[480], stretched[479]);
  EXPECT_EQ(Pcm(stretched.begin(), stretched.begin() + 480), normal);
  ASSERT_EQ(decode(s.get(), frame, 2, &shrunk), 958);
  EXPECT_EQ(Pcm(shrunk.begin(), shrunk.end()), Pcm(normal.begin(), normal.begin() + 479));
  // Nothing written: no sample to repeat or remove.
  EXPECT_EQ(decode(s.get(), testframes::fixed_frame(4, 1, 0, 2, {Bytes{}}), 2), 0);
}

// The media producer packs three 13-byte AMR frames into 77 bytes, codec bytes at 28, 45
// and 61 with each payload padded to a multiple of 4; the head says sub-frame size 17.
// The fixed form reads sub-frames at 28 and 45 and stops before the third, which would
// end at 79: nothing past byte 77 is read.
TEST(DecoderSet, ProducerAmrPacketIsNeverReadPastItsEnd) {
  const Bytes amr = testframes::encode_all("AMR", tone(480), 1).at(0);
  Bytes f = testframes::fixed_frame(17, 3, 320, 5, {});
  f.resize(77, 0);
  for (int i = 0; i < 3; ++i) {
    const std::size_t codec_at = i == 0 ? 28 : (i == 1 ? 45 : 61);
    const std::size_t data_at = (codec_at + 4) / 4 * 4;  // 32, 48, 64
    f[codec_at] = 5;
    std::memcpy(&f[data_at], &amr[32 + 18 * i + 1], 13);  // the speech bits of our MR515 frames
  }
  Set s = make_set();
  EXPECT_EQ(decode(s.get(), f), 640);
}

TEST(DecoderSet, OpusFramesAreNumberedBySet) {
  const auto frames = testframes::encode_all("OPUS", testmedia::speech(16000), 10);
  Set s = make_set();
  for (const Bytes& f : frames) EXPECT_EQ(decode(s.get(), f), 640);
  // A malformed Opus frame is refused and the next one still decodes.
  Bytes bad = frames[0];
  bad[28] ^= 1;  // item length
  EXPECT_EQ(decode(s.get(), bad), -1);
  EXPECT_EQ(decode(s.get(), frames[1]), 640);
}
