/*
 * Checks the audio frame writers and reader against golden bytes and hand-made damage. It also
 * covers the codec table, voice frame heads, the volume byte and the bounded byte Writer and
 * Reader. Frames are built through helpers in two forms: fixed, with one codec byte and a
 * sub-frame of set size per entry, and variable, with length-prefixed items. Each frame is then
 * read back by open followed by repeated next calls until next returns false. Many cases change
 * one byte of a good frame to reach a single check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio_frame.h"

using namespace media;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The whole buffer is filled with the fill byte, then only its first 4 bytes are overwritten by a
// voice head whose word count is half the coded length.
Bytes voice_payload(std::size_t coded, std::uint8_t fill) {
  Bytes p(4 + coded, fill);
  bytes::Writer w(p.data(), 4);
  write_voice_frame_head(w, {kVoiceFrameTag, static_cast<std::uint16_t>(coded / 2)});
  return p;
}

// The frame is written into 8192 bytes and cut to the size returned. On failure the test is marked
// failed and the frame comes back empty.
Bytes fixed_frame(const AudioFrameHead& h, std::uint8_t codec, const std::vector<Bytes>& payloads) {
  std::vector<std::span<const std::uint8_t>> views(payloads.begin(), payloads.end());
  Bytes out(8192);
  const int n = write_fixed_audio_frame(out, {0x11223344, 0x55667788, 1}, h, codec, views);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? n : 0);
  return out;
}

Bytes variable_frame(const AudioFrameHead& h, std::uint8_t codec, const std::vector<Bytes>& payloads) {
  std::vector<std::span<const std::uint8_t>> views(payloads.begin(), payloads.end());
  Bytes out(8192);
  const int n = write_variable_audio_frame(out, {7, 9, 1}, h, codec, views);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? n : 0);
  return out;
}

// The name must be one that find_audio_codec knows, since the result is used without a check.
// Sub-frame count and the other fields come from the codec table.
AudioFrameHead head_for(const char* name, std::uint8_t volume = 0) {
  const AudioCodecInfo* c = find_audio_codec(name);
  AudioFrameHead h;
  h.sub_frame_size = c->sub_frame_size;
  h.rate_div100 = static_cast<std::uint16_t>(c->sample_rate / 100);
  h.sub_frame_count = c->sub_frames_per_packet;
  h.pcm_bytes_per_sub_frame = c->pcm_bytes_per_sub_frame;
  h.volume = volume;
  return h;
}

}  // namespace

TEST(AudioFrame, G711AFrameGoldenBytesAndReadBack) {
  const Bytes f = fixed_frame(head_for("G711A", 0x7B), 3, {voice_payload(480, 0xD5)});
  // 516 is 32 bytes in front of the first payload plus that payload's 484 bytes, which are a
  // 4-byte voice head and 480 coded bytes.
  ASSERT_EQ(f.size(), 516u);
  const Bytes golden = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x01, 0x00, 0x00, 0x00,  // MediaFrameHead
                        0xE8, 0x01, 0x01, 0x10, 0x50, 0x00, 0x01, 0x00,                          // 488, 1, 16, 80, 1
                        0x01, 0x00, 0xC0, 0x03, 0x7B, 0x00, 0x00, 0x00,                          // 1, 960, volume
                        0x03, 0x00, 0x00, 0x00,                                                  // AudioSubFrameHead
                        0x00, 0x01, 0xF0, 0x00};  // VoiceFrameHead, 240 words
  EXPECT_EQ(Bytes(f.begin(), f.begin() + golden.size()), golden);

  AudioFrameReader r;
  ASSERT_EQ(r.open(f), 0);
  EXPECT_EQ(r.media_head().seconds, 0x11223344u);
  EXPECT_EQ(r.media_head().timestamp, 0x55667788u);
  EXPECT_EQ(r.codec(), 3);
  EXPECT_EQ(r.head().pcm_bytes_per_sub_frame, 960);
  EXPECT_EQ(r.head().volume, 0x7B);
  EXPECT_EQ(r.count(), 1u);
  AudioSubFrame s;
  ASSERT_TRUE(r.next(s));
  EXPECT_EQ(s.payload.data() - f.data(), 32);
  EXPECT_EQ(s.payload.size(), 484u);
  auto coded = read_voice_frame(s.payload);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->size(), 480u);
  EXPECT_FALSE(r.next(s));
}

// Each case gives the payload per sub-frame, the whole frame size and the timestamp step. The
// frame size is 28 plus sub-frames times (payload + 4). AMR: 28 + 3 x 18 = 82. G711A10: 28 + 9 x
// 88 = 820. ADPCM10: 28 + 9 x 52 = 496.
TEST(AudioFrame, CompleteFrameSizesPerCodec) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t frame;
    std::uint32_t step;
  };
  const Case cases[] = {
      {"G711A", 484, 516, 15},  {"G711U", 484, 516, 15},  {"ADPCM", 248, 280, 15},  {"AMR", 14, 82, 15},
      {"G711A10", 84, 820, 18}, {"G711U10", 84, 820, 18}, {"ADPCM10", 48, 496, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioCodecInfo* info = find_audio_codec(c.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sub_frame_size - 4u, c.payload);
    EXPECT_EQ(audio_timestamp_step(info->pcm_bytes_per_sub_frame, info->sub_frames_per_packet), c.step);
    // The payloads are plain filler, not voice frames; the fixed writer places them without
    // looking inside.
    std::vector<Bytes> subs(info->sub_frames_per_packet, Bytes(c.payload, 0x11));
    const Bytes f = fixed_frame(head_for(c.name), static_cast<std::uint8_t>(info->type), subs);
    EXPECT_EQ(f.size(), c.frame);
    AudioFrameReader r;
    ASSERT_EQ(r.open(f), 0);
    AudioSubFrame s;
    std::size_t n = 0;
    while (r.next(s)) {
      // Sub-frame i begins at 28 + i x sub-frame size, its codec byte first.
      EXPECT_EQ(s.payload.data() - f.data(), static_cast<std::ptrdiff_t>(32 + n * info->sub_frame_size));
      EXPECT_EQ(f[28 + n * info->sub_frame_size], static_cast<std::uint8_t>(info->type));
      ++n;
    }
    EXPECT_EQ(n, info->sub_frames_per_packet);
  }
  EXPECT_EQ(find_audio_codec("g711a"), nullptr);  // names compare case included
  EXPECT_EQ(find_audio_codec(std::uint8_t{10}), nullptr);
  EXPECT_EQ(find_audio_codec(std::uint8_t{11}), nullptr);
}

// Opus uses the variable form with a single item. The item length 61 is the 57-byte packet plus
// the 4-byte codec word, which equals the frame size 93 minus 12 minus 20.
TEST(AudioFrame, OpusFrameLayoutAndRules) {
  AudioFrameHead h;
  h.sub_frame_size = kOpusSubFrameSizeField;
  h.rate_div100 = 160;
  h.pcm_bytes_per_sub_frame = 640;
  const Bytes packet(57, 0xAB);
  Bytes f = variable_frame(h, 12, {packet});
  ASSERT_EQ(f.size(), 36u + packet.size());
  // 24 bytes in front of the packet after MediaFrameHead: head, {L, 0}, {12, 0, 0, 0}.
  EXPECT_EQ((Bytes{f.begin() + 28, f.begin() + 36}), (Bytes{61, 0, 0, 0, 12, 0, 0, 0}));
  AudioFrameReader r;
  ASSERT_EQ(r.open(f), 0);
  EXPECT_EQ(r.codec(), 12);
  AudioSubFrame s;
  ASSERT_TRUE(r.next(s));
  EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), packet);

  Bytes wrong_len = f;
  wrong_len[28] = 60;  // item length differs from the length from offset 12 minus 20
  EXPECT_EQ(r.open(wrong_len), -1);
  Bytes with_count = f;
  // A nonzero sub-frame count, with a codec byte where the fixed form puts it, is still refused
  // for a frame marked with the Opus size field.
  with_count[18] = 1;
  with_count[28] = 12;  // codec byte of the fixed form
  EXPECT_EQ(r.open(with_count), -1);
  const Bytes empty_packet = variable_frame(h, 12, {Bytes{}});  // 24 bytes from offset 12
  EXPECT_EQ(r.open(empty_packet), -1);
}

// Each item is an 8-byte head followed by its data with no padding, so the odd 17-byte item ends
// the frame exactly.
TEST(AudioFrame, VariableFormWithTwoAacItems) {
  AudioFrameHead h;
  h.sub_frame_size = kAacSubFrameSizeField;
  h.pcm_bytes_per_sub_frame = 2048;
  const Bytes a(300, 1), b(17, 2);
  const Bytes f = variable_frame(h, 6, {a, b});
  EXPECT_EQ(f.size(), 28u + 8 + 300 + 8 + 17);
  EXPECT_EQ(count_audio_items(f), 2u);
  AudioFrameReader r;
  ASSERT_EQ(r.open(f), 0);
  EXPECT_EQ(r.count(), 2u);
  AudioSubFrame s;
  ASSERT_TRUE(r.next(s));
  EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), a);
  ASSERT_TRUE(r.next(s));
  EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), b);
  EXPECT_FALSE(r.next(s));
}

// Readers refuse what would read past the frame or decode past the output limit, and stop
// at sub-frames that do not lie wholly inside the frame.
TEST(AudioFrame, ReaderRefusesTruncatedAndInconsistentFrames) {
  // The good inputs that the cases damage: one G711A frame in fixed form and a two-item AAC frame
  // in variable form.
  const Bytes g711 = fixed_frame(head_for("G711A"), 3, {voice_payload(480, 0)});
  AudioFrameHead aac;
  aac.pcm_bytes_per_sub_frame = 2048;
  const Bytes two_items = variable_frame(aac, 6, {Bytes(40, 1), Bytes(40, 2)});

  struct Case {
    const char* what;
    Bytes frame;
    // open is the expected result of open. subs is how many sub-frames next then yields.
    int open;
    std::size_t subs;
  };
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // The output limit sits between 20500 bytes (2 x 5125 x 2, accepted) and 20504 bytes (refused).
  // A fixed frame with 10 sub-frames of 960 needs 19200 bytes and passes; one with 11 needs 21120
  // and fails. Bytes 22 and 23 hold the PCM bytes per sub-frame, low byte first, so 0x05, 0x14
  // gives 5125.
  std::vector<Case> cases = {
      {"empty", {}, -1, 0},
      {"media head only", cut(g711, 12), -1, 0},
      {"heads without codec byte", cut(g711, 28), -1, 0},
      {"fixed, sub-frame cut short", cut(g711, 515), 0, 0},
      {"fixed, second sub-frame missing", with(g711, 18, 2), 0, 1},
      {"fixed, sub-frame size below its head", with(with(g711, 12, 3), 13, 0), -1, 0},
      {"fixed, count 11 x 960 x 2 over the limit", with(g711, 18, 11), -1, 0},
      {"fixed, count 10 within the limit", with(g711, 18, 10), 0, 1},
      {"variable, no codec byte", cut(two_items, 32), -1, 0},
      {"variable, second item cut short", cut(two_items, two_items.size() - 1), 0, 1},
      {"variable, item length below 4", with(two_items, 28, 3), 0, 0},
      {"variable, item length past the end", with(two_items, 29, 1), 0, 0},
      {"variable, 2 items x 2048 x 2 within the limit", two_items, 0, 2},
      {"variable, 2 items x 5125 x 2 at the limit", with(with(two_items, 22, 0x05), 23, 0x14), 0, 2},
      {"variable, 2 items x 5126 x 2 over the limit", with(with(two_items, 22, 0x06), 23, 0x14), -1, 0},
  };
  // A frame that opens but ends early is not an error: next stops at the first sub-frame not
  // wholly inside, so the count falls short instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AudioFrameReader r;
    ASSERT_EQ(r.open(c.frame), c.open);
    if (c.open != 0) continue;
    AudioSubFrame s;
    std::size_t n = 0;
    while (r.next(s)) ++n;
    EXPECT_EQ(n, c.subs);
  }
}

TEST(AudioFrame, UnlistedCodecAndSilenceMarker) {
  // Codec byte 10 is not in the table, yet the frame still opens.
  Bytes f = fixed_frame(head_for("G711A"), 10, {voice_payload(480, 0)});
  AudioFrameReader r;
  ASSERT_EQ(r.open(f), 0);
  EXPECT_EQ(r.codec(), 10);
  EXPECT_EQ(r.codec_info(), nullptr);  // decoding stops at once
  EXPECT_FALSE(r.silence_marker());

  // Turning every byte from offset 28 to the end into 0xFF marks silence. Shortening the frame by
  // one byte (583) cuts into the marker area and clears the mark.
  std::fill(f.begin() + 28, f.end(), 0xFF);
  ASSERT_EQ(r.open(f), 0);
  EXPECT_TRUE(r.silence_marker());
  f.pop_back();  // the area no longer lies inside the frame
  ASSERT_EQ(r.open(f), 0);
  EXPECT_FALSE(r.silence_marker());
}

// The voice head is a 16-bit tag in bytes 0 and 1, then a little-endian word count in bytes 2 and
// 3. A bad tag, a count over the bytes present, or fewer than 4 bytes each give no result.
TEST(AudioFrame, VoiceFrameHeadChecks) {
  EXPECT_TRUE(read_voice_frame(voice_payload(480, 0)));
  Bytes bad_tag = voice_payload(480, 0);
  bad_tag[1] = 0x02;
  EXPECT_FALSE(read_voice_frame(bad_tag));
  Bytes too_long = voice_payload(480, 0);
  too_long[2] = 0xF1;  // 241 words announced, 240 there
  EXPECT_FALSE(read_voice_frame(too_long));
  EXPECT_FALSE(read_voice_frame(Bytes{0x00, 0x01, 0x00}));
  // DVI4: predictor state and 4 bits per sample, 60 ms = 4 + 240 coded bytes.
  VoiceFrameHead h;
  auto coded = read_voice_frame(voice_payload(244, 0), &h);
  ASSERT_TRUE(coded);
  EXPECT_EQ(h.words, 122);
}

// The sample with the largest magnitude decides. The cases fit that magnitude divided by 32,
// truncated and capped at 255: 8159 gives 254, 8160 gives 255, 31 gives 0.
TEST(AudioFrame, VolumeByte) {
  struct Case {
    std::int16_t peak;
    std::uint8_t volume;
  };
  const Case cases[] = {{32767, 255}, {-32768, 255}, {8191, 255}, {8160, 255},
                        {8159, 254},  {-8159, 254},  {31, 0},     {0, 0}};
  for (const auto& c : cases) {
    const std::int16_t pcm[] = {3, c.peak, -2};
    EXPECT_EQ(audio_volume_byte(pcm), c.volume) << c.peak;
  }
}

// The output must hold the whole frame: 515 bytes fail and 516 succeed. Each payload must be
// exactly sub-frame size minus 4, so 483 bytes are refused.
TEST(AudioFrame, WritersRefuseWhatDoesNotFit) {
  const Bytes p = voice_payload(480, 0);
  std::vector<std::span<const std::uint8_t>> one{p};
  Bytes out(515);
  EXPECT_EQ(write_fixed_audio_frame(out, {}, head_for("G711A"), 3, one), -1);
  out.resize(516);
  EXPECT_EQ(write_fixed_audio_frame(out, {}, head_for("G711A"), 3, one), 516);
  const Bytes short_payload(483, 0);
  std::vector<std::span<const std::uint8_t>> wrong{short_payload};
  EXPECT_EQ(write_fixed_audio_frame(out, {}, head_for("G711A"), 3, wrong), -1);
}

// A Writer that fails stops writing for good. After le32 fills bytes 8 to 11, u8 fails, size stays
// 12, and every later write also fails. Multi-byte values go out little-endian or big-endian as
// named, and align4 pads with zeros. The Readers follow the same rules: a le16 with one byte left
// fails, and align4 after one byte skips to offset 4, so be32 reads AB CD EE 00.
TEST(ByteIo, FieldsInOrderAndStickyBounds) {
  std::uint8_t buf[12] = {};
  bytes::Writer w(buf, sizeof buf);
  EXPECT_TRUE(w.le32(0x12345678));
  EXPECT_TRUE(w.be16(0xABCD));
  EXPECT_TRUE(w.u8(0xEE));
  EXPECT_TRUE(w.align4());  // 7 -> 8
  EXPECT_EQ(w.size(), 8u);
  EXPECT_TRUE(w.align4());  // already aligned
  EXPECT_EQ(w.size(), 8u);
  EXPECT_FALSE(w.le32(1) && w.u8(1));  // one byte past the end: nothing written
  EXPECT_EQ(w.size(), 12u);
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.u8(1));  // stays failed
  const std::uint8_t golden[12] = {0x78, 0x56, 0x34, 0x12, 0xAB, 0xCD, 0xEE, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf, golden, sizeof buf));

  bytes::Reader r(buf, 3);
  std::uint16_t v = 0;
  EXPECT_TRUE(r.le16(v));
  EXPECT_EQ(v, 0x5678);
  EXPECT_FALSE(r.le16(v));  // one byte left
  EXPECT_FALSE(r.ok());
  bytes::Reader r2(buf, sizeof buf);
  std::uint8_t b = 0;
  std::uint32_t w32 = 0;
  EXPECT_TRUE(r2.u8(b) && r2.align4() && r2.be32(w32));
  EXPECT_EQ(w32, 0xABCDEE00u);
}
