// The voice codec stand-in: G.711 against ffmpeg and the utilities' A-law table, DVI4
// against spandsp, and the VoiceFrameHead rules.
#include <gtest/gtest.h>

#include <spandsp/telephony.h>
#include <spandsp/ima_adpcm.h>

#include <array>
#include <cstdlib>
#include <string>

#include "media/audio_frame.h"
#include "test_media.h"
#include "utilities/Conversions.h"
#include "voice/g711.h"
#include "voice/voice_codec.h"

using namespace audiocodec;
using testmedia::Bytes;
using testmedia::Pcm;

namespace {

// What ffmpeg's pcm_alaw or pcm_mulaw decoder makes of the 256 codes.
Pcm ffmpeg_decode_all_codes(const char* format) {
  testmedia::TempDir dir;
  Bytes codes(256);
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
  testmedia::write_file(dir.file("codes.raw"), codes);
  EXPECT_EQ(testmedia::run(std::string("ffmpeg -loglevel error -y -f ") + format + " -ar 8000 -ac 1 -i '" +
                           dir.file("codes.raw") + "' -f s16le '" + dir.file("out.raw") + "'"),
            0);
  return testmedia::read_pcm(dir.file("out.raw"));
}

// The distance between the two reconstruction levels around a code's own level.
int segment_step(std::int16_t (*decode)(std::uint8_t), std::uint8_t code) {
  const int v = decode(code);
  int step = 1 << 16;
  for (int c = 0; c < 256; ++c) {
    const int d = std::abs(decode(static_cast<std::uint8_t>(c)) - v);
    if (d > 0 && d < step) step = d;
  }
  return step;
}

struct Law {
  const char* name;
  const char* ffmpeg_format;
  std::uint8_t (*encode)(std::int16_t);
  std::int16_t (*decode)(std::uint8_t);
};

class G711 : public testing::TestWithParam<Law> {};

}  // namespace

TEST_P(G711, AllCodesDecodeAsFfmpegDoes) {
  const Law& law = GetParam();
  const Pcm ref = ffmpeg_decode_all_codes(law.ffmpeg_format);
  ASSERT_EQ(ref.size(), 256u);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(law.decode(static_cast<std::uint8_t>(c)), ref[c]) << "code " << c;
}

TEST_P(G711, EncodeInvertsDecodeAndStaysWithinTheSegmentStep) {
  const Law& law = GetParam();
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    // mu-law has two zeros; 0x7F (negative zero) comes back as 0xFF.
    const std::uint8_t expected = (law.decode == g711::ulaw_decode && code == 0x7F) ? 0xFF : code;
    EXPECT_EQ(law.encode(law.decode(code)), expected) << "code " << c;
  }
  for (int x = -32768; x <= 32767; ++x) {
    const std::uint8_t code = law.encode(static_cast<std::int16_t>(x));
    const int error = std::abs(law.decode(code) - x);
    ASSERT_LE(error, segment_step(law.decode, code)) << "sample " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Laws, G711,
                         testing::Values(Law{"alaw", "alaw", g711::alaw_encode, g711::alaw_decode},
                                         Law{"ulaw", "mulaw", g711::ulaw_encode, g711::ulaw_decode}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G711ALaw, MatchesTheUtilitiesTable) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(g711::alaw_decode(static_cast<std::uint8_t>(c)), ALaw_Decode(static_cast<unsigned char>(c)));
}

TEST(Dvi4, SixtyMillisecondFrameLayout) {
  voice::VoiceCodec enc(voice::Mode::DVI4);
  Pcm pcm(480, 1000);
  std::array<std::uint8_t, 248> frame{};
  ASSERT_EQ(enc.encode(pcm, frame), 248u);
  EXPECT_EQ(frame[0], 0x00);  // VoiceFrameHead tag 0x0100, little-endian
  EXPECT_EQ(frame[1], 0x01);
  EXPECT_EQ(frame[2] | (frame[3] << 8), 122);  // 4-byte state + 240 bytes, in words
  // The first frame starts from the reset state: predictor 0, step index 0, reserved 0.
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), (Bytes{0, 0, 0, 0}));
  // The next frame's state is where the first one ended, predictor big-endian.
  std::array<std::uint8_t, 248> second{};
  enc.encode(pcm, second);
  const int predictor = static_cast<std::int16_t>((second[4] << 8) | second[5]);
  EXPECT_NEAR(predictor, 1000, 60);
}

// spandsp's DVI4 with chunk size 0 reads and writes exactly the RFC 3551 block that
// follows our VoiceFrameHead.
TEST(Dvi4, DecodesAsSpandspBothWays) {
  const Pcm& speech = testmedia::speech(8000);
  ASSERT_GT(speech.size(), 8000u);
  voice::VoiceCodec ours(voice::Mode::DVI4);
  ima_adpcm_state_t* sp_enc = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
  ima_adpcm_state_t* sp_dec = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
  int frames = 0;
  for (std::size_t at = 0; at + 480 <= speech.size(); at += 480, ++frames) {
    const std::span<const std::int16_t> in(speech.data() + at, 480);
    // Our payload, decoded by spandsp and by us.
    std::array<std::uint8_t, 248> frame{};
    ASSERT_EQ(ours.encode(in, frame), 248u);
    Pcm theirs(480), mine(480);
    ASSERT_EQ(ima_adpcm_decode(sp_dec, theirs.data(), frame.data() + 4, 244), 480);
    ours.decode(frame, mine);
    ASSERT_EQ(mine, theirs) << "frame " << frames;
    // spandsp's encoding, decoded by us behind a VoiceFrameHead.
    std::array<std::uint8_t, 248> sp_frame{0x00, 0x01, 122, 0};
    ASSERT_EQ(ima_adpcm_encode(sp_enc, sp_frame.data() + 4, in.data(), 480), 244);
    ASSERT_EQ(ima_adpcm_decode(sp_dec, theirs.data(), sp_frame.data() + 4, 244), 480);
    ours.decode(sp_frame, mine);
    ASSERT_EQ(mine, theirs) << "frame " << frames;
  }
  EXPECT_GT(frames, 10);
  ima_adpcm_free(sp_enc);
  ima_adpcm_free(sp_dec);
}

// A block's step index comes from outside: one past the table's last entry (88) or beyond
// decodes as that entry, never read from past the table.
TEST(Dvi4, StepIndexPastTheTableDecodesAsItsLastEntry) {
  voice::VoiceCodec dvi4(voice::Mode::DVI4);
  std::array<std::uint8_t, 248> frame{0x00, 0x01, 122, 0, 0x01, 0x00};  // predictor 256
  for (std::size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  frame[6] = 88;
  Pcm last(480);
  dvi4.decode(frame, last);
  for (int index : {89, 90, 127, 255}) {
    frame[6] = static_cast<std::uint8_t>(index);
    Pcm got(480);
    dvi4.decode(frame, got);
    EXPECT_EQ(got, last) << "step index " << index;
  }
}

// The decoder takes the smallest of what the payload holds, what the head announces and
// what the caller wants; the rest is zeros, and all of it for a foreign tag.
TEST(VoiceFrame, DecodesOnlyWhatIsThere) {
  voice::VoiceCodec alaw(voice::Mode::G711A);
  Pcm pcm(80, 4000);
  Bytes frame(84);
  ASSERT_EQ(alaw.encode(pcm, frame), 84u);
  const std::int16_t level = g711::alaw_decode(frame[4]);

  struct Case {
    const char* what;
    std::size_t payload;  // bytes of the frame handed over
    std::uint16_t words;  // announced
    std::uint16_t tag;
    std::size_t out;      // samples wanted
    std::size_t decoded;  // samples expected at `level`
  };
  const Case cases[] = {
      {"whole", 84, 40, 0x0100, 80, 80},
      {"payload cut short", 44, 40, 0x0100, 80, 40},
      {"head announces fewer words", 84, 10, 0x0100, 80, 20},
      {"caller wants fewer", 84, 40, 0x0100, 30, 30},
      {"caller wants more", 84, 40, 0x0100, 100, 80},
      {"foreign tag", 84, 40, 0x0200, 80, 0},
      {"head only", 4, 40, 0x0100, 80, 0},
      {"shorter than the head", 3, 40, 0x0100, 80, 0},
  };
  for (const Case& c : cases) {
    Bytes f(frame.begin(), frame.begin() + static_cast<long>(c.payload));
    if (f.size() >= 4) {
      f[0] = static_cast<std::uint8_t>(c.tag), f[1] = static_cast<std::uint8_t>(c.tag >> 8);
      f[2] = static_cast<std::uint8_t>(c.words), f[3] = static_cast<std::uint8_t>(c.words >> 8);
    }
    Pcm out(c.out, 12345);
    alaw.decode(f, out);
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i < c.decoded ? level : 0) << c.what << " sample " << i;
  }

  // DVI4: the 4-byte state counts in the words, and too little for it gives zeros.
  voice::VoiceCodec dvi4(voice::Mode::DVI4);
  Bytes d(48);
  ASSERT_EQ(dvi4.encode(pcm, d), 48u);
  Pcm out(80, 1);
  Bytes cut(d.begin(), d.begin() + 7);  // head + 3 bytes of state
  dvi4.decode(cut, out);
  EXPECT_EQ(out, Pcm(80, 0));
  d[2] = 4;  // state + 4 bytes: 8 samples
  dvi4.decode(d, out);
  for (std::size_t i = 8; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
  EXPECT_NE(out[7], 0);
}
