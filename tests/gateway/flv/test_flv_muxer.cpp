// FLV muxer: golden bytes of every piece, the reader's contract, parameter sets, starting
// points for late connections, and malformed frames.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "flv/annexb.h"
#include "flv/flv_muxer.h"
#include "media/video_frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Hex bytes with 'quoted text' between them: "02 00 0A 'onMetaData'".
Bytes hex(const std::string& s) {
  // Walks the text once: bytes between single quotes are copied as they are, each hex digit starts
  // a two-digit byte, and anything else such as a space is skipped, so "000028" gives the three
  // bytes 00 00 28.
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      out.insert(out.end(), s.begin() + i + 1, s.begin() + end);
      i = end + 1;
    } else if (std::isxdigit(static_cast<unsigned char>(s[i]))) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The low five bits of each first byte give the H.264 unit type: 67 and 67 are SPS (7), 68 is PPS
// (8), 06 is SEI (6), 65 is an IDR slice (5) and 41 is a non-IDR slice (1); the two SPS differ in
// their profile bytes and the two PPS differ in their contents.
const Bytes kSps = hex("67 42 C0 1E 95 A0");
const Bytes kSps2 = hex("67 64 00 28 AC 2B");
const Bytes kPps = hex("68 CE 3C 80");
const Bytes kPps2 = hex("68 EE 3C B0");
const Bytes kSei = hex("06 05 01 AA 80");
const Bytes kIdr = hex("65 88 84 00 33");
const Bytes kInter = hex("41 9A 02 1C");

// Annex-B from units, with 4-byte start codes unless told otherwise.
Bytes annexb(std::initializer_list<Bytes> units, bool short_codes = false) {
  // Each unit gets 00 00 00 01 in front, or 00 00 01 with short_codes.
  Bytes out;
  for (const Bytes& u : units) {
    if (!short_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes frame(const Bytes& picture, std::uint32_t ts, std::uint8_t rate = 25, bool key = false) {
  // A 320x240 video frame: the media head area first, then the picture bytes; write_video_frame
  // must fill exactly this size, which the EXPECT checks.
  Bytes out(media::kVideoHeadTotal + picture.size());
  media::VideoFrameHead v;
  v.width = 320;
  v.height = 240;
  v.frame_rate = rate;
  v.codec = 4;
  const int n = media::write_video_frame(
      out, media::MediaFrameHead{0x5F5E1000, ts, key ? std::uint8_t{1} : std::uint8_t{0}}, v, picture);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

// Type 1 is the video frame type; type 2 is refused in MalformedFramesAreDropped.
int write(gw::FlvMuxer& m, const Bytes& f) { return m.write_frame(1, f.data(), f.size()); }

// Everything queued, read the way a play does (growing on -2).
Bytes drain(gw::FlvMuxer& m) {
  // The 64-byte start is smaller than most chunks, so the -2 path runs: read then reports in len
  // the size the oldest chunk needs, and the buffer is grown to exactly that before the retry.
  Bytes out, buf(64);
  for (;;) {
    std::size_t len = buf.size();
    const int r = m.read(buf.data(), len);
    if (r == -1) return out;
    if (r == -2) {
      buf.resize(len);
      continue;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(len));
  }
}

Bytes tag(const std::string& head, const Bytes& data, std::uint32_t ts) {
  // Only the first byte of head is used, as the tag type. Example: the 159-byte metadata gives a
  // data size of 00 00 9F, a previous-tag size of 159 + 11 = 170 (00 00 00 AA) and 174 bytes in
  // all; only the low 16 bits of that size are filled, which covers every tag these tests build.
  Bytes t = hex(head);
  const std::size_t n = data.size();
  Bytes h = {t[0],
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n),
             static_cast<std::uint8_t>(ts >> 16),
             static_cast<std::uint8_t>(ts >> 8),
             static_cast<std::uint8_t>(ts),
             static_cast<std::uint8_t>(ts >> 24),
             0,
             0,
             0};
  const std::size_t prev = n + 11;
  return cat({h, data, {0, 0, static_cast<std::uint8_t>(prev >> 8), static_cast<std::uint8_t>(prev)}});
}

// 'FLV', version 1, flags 01 (video only), header size 9, then the four zero bytes of the first
// previous-tag size: 13 bytes.
const Bytes kFileHeader = hex("46 4C 56 01 01 00 00 00 09 00 00 00 00");
// AMF0 name string, then an ECMA array of 7 entries, each a number (marker 00 and a big-endian
// double), closed by 00 00 09. The doubles are width 320 (40 74 ...), height 240 (40 6E ...),
// framerate 25 (40 39 ...) and videocodecid 7 (40 1C ...); duration, videodatarate and filesize
// are 0.
const Bytes kMetaData =
    hex("02 00 0A 'onMetaData' 08 00 00 00 07"
        "00 08 'duration'      00 00 00 00 00 00 00 00 00"
        "00 05 'width'         00 40 74 00 00 00 00 00 00"
        "00 06 'height'        00 40 6E 00 00 00 00 00 00"
        "00 0D 'videodatarate' 00 00 00 00 00 00 00 00 00"
        "00 09 'framerate'     00 40 39 00 00 00 00 00 00"
        "00 0C 'videocodecid'  00 40 1C 00 00 00 00 00 00"
        "00 08 'filesize'      00 00 00 00 00 00 00 00 00"
        "00 00 09");
// 17 means key frame with codec 7 and 00 means sequence header, followed by a composition time of
// 0. After that comes the decoder configuration: version 01, profile bytes 42 C0 1E taken from SPS
// bytes 1..3, FF for 4-byte lengths, E1 for one SPS of length 6, then 01 for one PPS of length 4.
// That is 26 data bytes, so 41 as a tag.
const Bytes kSeqHeader = hex("17 00 000000 01 42 C0 1E FF E1 0006 67 42 C0 1E 95 A0 01 0004 68 CE 3C 80");

TEST(FlvMuxer, FirstKeyPictureGoldenBytes) {
  // Above 0xFFFFFF, so the extended timestamp byte (01) is exercised in every tag; all four pieces
  // carry the picture's time.
  const std::uint32_t ts = 0x01020304;
  auto m = gw::FlvMuxer::create();
  ASSERT_EQ(write(*m, frame(annexb({kSps, kPps, kIdr}), ts)), 0);
  const Bytes out = drain(*m);

  struct Piece {
    const char* what;
    Bytes bytes;
  };
  const Piece pieces[] = {
      {"file header", kFileHeader},
      {"onMetaData tag", tag("12", kMetaData, ts)},
      {"sequence header tag", tag("09", kSeqHeader, ts)},
      // Key picture, AVC NALU, composition time 40 ms at 25 fps, one length-prefixed unit.
      {"video tag", tag("09", hex("17 01 000028 00000005 65 88 84 00 33"), ts)},
  };
  ASSERT_EQ(kMetaData.size(), 159u);
  std::size_t at = 0;
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.what);
    ASSERT_LE(at + p.bytes.size(), out.size());
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + p.bytes.size())),
              p.bytes);
    at += p.bytes.size();
  }
  // Nothing may follow the video tag.
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(tag("12", kMetaData, ts).size(), 174u);
}

TEST(FlvMuxer, TimestampFieldsUseTheExtendedByte) {
  struct Case {
    std::uint32_t ts;
    Bytes field;  // tag bytes 4..7
  };
  const Case cases[] = {
      {0, hex("00 00 00 00")},          {0xFFFFFF, hex("FF FF FF 00")},   {0x1000000, hex("00 00 00 01")},
      {0x12345678, hex("34 56 78 12")}, {0xFFFFFFFF, hex("FF FF FF FF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    auto m = gw::FlvMuxer::create();
    // For ts 0 this wraps to 0xFFFFFFD8. The first drain removes the header pieces, so the second
    // drain begins with the inter picture's own tag and bytes 4..7 are its timestamp field.
    write(*m, frame(annexb({kSps, kPps, kIdr}), c.ts - 40));
    drain(*m);
    write(*m, frame(annexb({kInter}), c.ts));
    const Bytes out = drain(*m);
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), c.field);
  }
}

TEST(FlvMuxer, NothingBeforeAnSpsAndAPps) {
  auto m = gw::FlvMuxer::create();
  // Dropped pictures still answer 0; each of the three counts in frames_dropped and none queues
  // anything.
  EXPECT_EQ(write(*m, frame(annexb({kInter}), 0)), 0);
  EXPECT_EQ(write(*m, frame(annexb({kIdr, kSps}), 40)), 0);  // SPS without PPS
  EXPECT_EQ(write(*m, frame(annexb({kPps, kIdr}), 80)), 0);  // PPS without SPS
  std::size_t len = 100;
  Bytes buf(len);
  EXPECT_EQ(m->read(buf.data(), len), -1);
  EXPECT_FALSE(m->header_written());
  EXPECT_TRUE(m->header_bytes().empty());
  EXPECT_EQ(m->frames_dropped(), 3u);

  write(*m, frame(annexb({kSps, kPps, kIdr}), 120));
  const Bytes out = drain(*m);
  ASSERT_GE(out.size(), 13u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 13), kFileHeader);
  EXPECT_TRUE(m->header_written());
}

// One tag per picture, whatever units it holds; SPS and PPS leave it, nothing else does.
TEST(FlvMuxer, PictureTagsCarryAllTheirUnits) {
  struct Case {
    const char* what;
    Bytes picture;
    Bytes data;
  };
  const Bytes slice2 = hex("65 B8 22 10");
  const Case cases[] = {
      {"four IDR slices", annexb({kSps, kPps, kIdr, slice2, kIdr, slice2}),
       hex("17 01 000028 00000005 65888400 33 00000004 65B82210 00000005 6588840033 00000004 65B82210")},
      {"inter slices", annexb({kInter, kInter}), hex("27 01 000028 00000004 419A021C 00000004 419A021C")},
      {"SEI between SPS and PPS", annexb({kSps, kSei, kPps, kIdr}),
       hex("17 01 000028 00000005 06 05 01 AA 80 00000005 65 88 84 00 33")},
      {"3- and 4-byte start codes", cat({annexb({kSps, kPps}, true), annexb({kSei}), annexb({kIdr}, true)}),
       hex("17 01 000028 00000005 06 05 01 AA 80 00000005 65 88 84 00 33")},
      {"trailing zeros", cat({annexb({kInter}), hex("00 00")}), hex("27 01 000028 00000004 419A021C")},
      {"access unit delimiter and lone PPS", annexb({hex("09 10"), kPps, kInter}),
       hex("27 01 000028 00000002 09 10 00000004 419A021C")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = gw::FlvMuxer::create();
    // The priming key picture configures the stream and is drained away, so only the case's
    // picture tag is left to compare; units equal to the current SPS and PPS make no new sequence
    // header.
    write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
    drain(*m);
    write(*m, frame(c.picture, 40));
    EXPECT_EQ(drain(*m), tag("09", c.data, 40));
  }
}

TEST(FlvMuxer, TheFirstPpsConfiguresTheStream) {
  auto m = gw::FlvMuxer::create();
  write(*m, frame(annexb({kSps, kSei, kPps, kPps2, kIdr}), 0));
  const Bytes out = drain(*m);
  const Bytes seq = tag("09", kSeqHeader, 0);
  // The sequence header comes after the 13-byte file header and the 174-byte metadata tag, and it
  // holds kPps, not kPps2.
  EXPECT_EQ(Bytes(out.begin() + 13 + 174, out.begin() + 13 + 174 + static_cast<long>(seq.size())), seq);
}

TEST(FlvMuxer, ChangedParameterSetsSendANewSequenceHeader) {
  auto m = gw::FlvMuxer::create();
  write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
  drain(*m);
  const Bytes key_tag = tag("09", hex("17 01 000028 00000005 65 88 84 00 33"), 400);

  write(*m, frame(annexb({kSps, kPps, kIdr}), 400));  // repeated as they were
  // Identical parameter sets bring no new sequence header, only the picture tag.
  EXPECT_EQ(drain(*m), key_tag);

  write(*m, frame(annexb({kSps2, kPps, kIdr}), 800));
  const Bytes seq2 = tag("09", hex("17 00 000000 01 64 00 28 FF E1 0006 67 64 00 28 AC 2B 01 0004 68 CE 3C 80"), 800);
  EXPECT_EQ(drain(*m), cat({seq2, tag("09", hex("17 01 000028 00000005 65 88 84 00 33"), 800)}));
  // header_bytes keeps the metadata tag from time 0 but now ends with the new sequence header, so
  // a later connection is configured for the changed SPS.
  EXPECT_EQ(m->header_bytes(), cat({kFileHeader, tag("12", kMetaData, 0), seq2}));

  write(*m, frame(annexb({kPps2, kInter}), 840));  // a PPS alone changes too
  const Bytes seq3 = tag("09", hex("17 00 000000 01 64 00 28 FF E1 0006 67 64 00 28 AC 2B 01 0004 68 EE 3C B0"), 840);
  // The new sequence header keeps kSps2 and swaps only the PPS.
  EXPECT_EQ(drain(*m), cat({seq3, tag("09", hex("27 01 000028 00000004 419A021C"), 840)}));
}

TEST(FlvMuxer, ReadCopiesWholeChunksThatFit) {
  auto m = gw::FlvMuxer::create();
  std::size_t len = 4096;
  Bytes buf(len);
  EXPECT_EQ(m->read(buf.data(), len), -1);

  write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
  // File header 13, metadata tag 174, sequence header tag 41, video tag 29.
  len = 12;
  // The oldest chunk (the 13-byte file header) does not fit into 12 bytes: -2, and len is set to
  // the size that is needed.
  EXPECT_EQ(m->read(buf.data(), len), -2);
  EXPECT_EQ(len, 13u);
  len = 13 + 174 + 40;  // exactly the first two chunks and not the third
  gw::FlvChunkInfo info;
  ASSERT_EQ(m->read(buf.data(), len, &info), 0);
  // Whole chunks only: 13 + 174 fit into 227 bytes, and the 41-byte sequence header would need one
  // byte more.
  EXPECT_EQ(len, 13u + 174u);
  EXPECT_TRUE(info.stream_start);
  EXPECT_TRUE(info.key_frame);
  len = 41;  // exactly the oldest chunk
  ASSERT_EQ(m->read(buf.data(), len, &info), 0);
  EXPECT_EQ(len, 41u);
  EXPECT_FALSE(info.stream_start);
  EXPECT_FALSE(info.key_frame);
  // Only the first picture's 29-byte video tag is still queued.
  EXPECT_EQ(m->queued_bytes(), 29u);

  // A read stops in front of the next place to begin, so its mark stays true.
  write(*m, frame(annexb({kInter}), 40));
  write(*m, frame(annexb({kIdr}), 80));
  write(*m, frame(annexb({kInter}), 120));
  len = buf.size();
  ASSERT_EQ(m->read(buf.data(), len, &info), 0);
  // The queue is the old key tag (29 bytes), the inter tag (28), the key tag at 80 (29) and the
  // inter tag (28); the read stops before the key tag even though the buffer is large, so that tag
  // starts the next read and its mark is reported there.
  EXPECT_EQ(len, 29u + 28u);
  EXPECT_FALSE(info.key_frame);
  len = buf.size();
  ASSERT_EQ(m->read(buf.data(), len, &info), 0);
  EXPECT_EQ(len, 29u + 28u);
  EXPECT_TRUE(info.key_frame);
  EXPECT_FALSE(info.stream_start);
  EXPECT_EQ(m->read(buf.data(), len), -1);
}

// A connection that arrives late: header bytes, then from the next key picture on.
TEST(FlvMuxer, LateAttachStartsAtAKeyPicture) {
  auto m = gw::FlvMuxer::create();
  write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
  write(*m, frame(annexb({kInter}), 40));
  drain(*m);
  write(*m, frame(annexb({kInter}), 80));
  write(*m, frame(annexb({kSps, kPps, kIdr}), 120));

  // Even after the key picture at 120, the header still has its sequence header from time 0,
  // because the parameter sets did not change.
  Bytes late = m->header_bytes();
  EXPECT_EQ(late, cat({kFileHeader, tag("12", kMetaData, 0), tag("09", kSeqHeader, 0)}));
  Bytes buf(4096);
  bool started = false;
  for (;;) {
    std::size_t len = buf.size();
    gw::FlvChunkInfo info;
    if (m->read(buf.data(), len, &info) != 0) break;
    // Chunks are skipped until the first one marked key; here that drops the inter picture at 80.
    started = started || info.key_frame;
    if (started) late.insert(late.end(), buf.begin(), buf.begin() + static_cast<long>(len));
  }
  EXPECT_EQ(late, cat({kFileHeader, tag("12", kMetaData, 0), tag("09", kSeqHeader, 0),
                       tag("09", hex("17 01 000028 00000005 65 88 84 00 33"), 120)}));
}

TEST(FlvMuxer, FrameRateSetsMetadataAndCompositionTime) {
  struct Case {
    std::uint8_t rate;
    Bytes framerate;  // the metadata double
    std::uint8_t cts;
  };
  // The composition time is the frame interval in whole milliseconds: 1000 / 25 = 40, 1000 / 30 =
  // 33, and with rate 0 the muxer assumes 15, giving 66.
  const Case cases[] = {{25, hex("40 39 00 00 00 00 00 00"), 40},
                        {30, hex("40 3E 00 00 00 00 00 00"), 33},
                        {0, hex("40 2E 00 00 00 00 00 00"), 66}};  // no rate: 15 per second
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.rate});
    auto m = gw::FlvMuxer::create();
    write(*m, frame(annexb({kSps, kPps, kIdr}), 0, c.rate));
    const Bytes out = drain(*m);
    // Past the file header and the tag header; within the metadata, the framerate double starts at
    // byte 106, after the name string (13), the array head (5), duration (19), width (16), height
    // (17), videodatarate (24) and the framerate name with its marker (12).
    const std::size_t meta = 13 + 11;
    EXPECT_EQ(Bytes(out.begin() + meta + 106, out.begin() + meta + 114), c.framerate);
    const std::size_t video = 13 + 174 + 41 + 11;
    // Video tag data starts with 17 01 and then three bytes of composition time; +4 is the last of
    // these, the one that holds values up to 255.
    EXPECT_EQ(out[video + 4], c.cts);
  }
}

// Malformed input is dropped and leaves the muxer working.
TEST(FlvMuxer, MalformedFramesAreDropped) {
  struct Case {
    const char* what;
    int type;
    Bytes frame;
    int result;
  };
  const Bytes head_only = frame({}, 0);
  const Case cases[] = {
      {"audio frame", 2, frame(annexb({kInter}), 40), -1},
      {"shorter than its head", 1, Bytes(head_only.begin(), head_only.begin() + 39), -1},
      {"no start code", 1, frame(hex("65 88 84 00 33 41 9A"), 40), 0},
      {"empty picture", 1, head_only, 0},
      {"start code at the end", 1, frame(hex("41 9A 00 00 01"), 40), 0},
      {"start code cut short", 1, frame(hex("00 00"), 40), 0},
      {"start codes and zeros only", 1, frame(hex("00 00 01 00 00 00 01 00 00 00"), 40), 0},
      {"SPS too short for its profile", 1, frame(annexb({hex("67 42 C0"), kPps}), 40), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = gw::FlvMuxer::create();
    write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
    drain(*m);
    // -1 is returned for a wrong type or a frame cut short of its head; a bad picture gives 0 and
    // counts as dropped. Either way nothing is queued and the next picture muxes normally.
    EXPECT_EQ(m->write_frame(c.type, c.frame.data(), c.frame.size()), c.result);
    std::size_t len = 4096;
    Bytes buf(len);
    EXPECT_EQ(m->read(buf.data(), len), -1);
    write(*m, frame(annexb({kInter}), 80));
    EXPECT_EQ(drain(*m), tag("09", hex("27 01 000028 00000004 419A021C"), 80));
  }
  auto m = gw::FlvMuxer::create();
  EXPECT_EQ(m->write_frame(1, nullptr, 100), -1);
  // An SPS too short to configure a decoder never starts the stream.
  write(*m, frame(annexb({hex("67 42"), kPps, kIdr}), 0));
  EXPECT_FALSE(m->header_written());
}

// A tag's data size has 24 bits: a picture beyond it is dropped, one just inside is sent.
TEST(FlvMuxer, PicturesBeyondTheTagSizeAreDropped) {
  auto m = gw::FlvMuxer::create();
  write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
  drain(*m);
  // 5 bytes of video-tag head plus a 4-byte length prefix, so largest_unit makes the tag data size
  // exactly 0xFFFFFF.
  const std::size_t largest_unit = 0xFFFFFF - 5 - 4;
  for (const std::size_t unit : {largest_unit + 1, largest_unit}) {
    Bytes picture = {0, 0, 0, 1};
    picture.resize(4 + unit, 0x41);
    write(*m, frame(picture, 40));
  }
  // Only the unit one byte too large is dropped.
  EXPECT_EQ(m->frames_dropped(), 1u);
  Bytes buf(64);
  std::size_t len = buf.size();
  ASSERT_EQ(m->read(buf.data(), len), -2);
  // 11 bytes of tag header and 4 of previous-tag size around 0xFFFFFF data bytes.
  EXPECT_EQ(len, 0xFFFFFFu + 15);
  buf.resize(len);
  ASSERT_EQ(m->read(buf.data(), len), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), hex("09 FF FF FF"));
  // The previous-tag size 0x0100000A is 0xFFFFFF + 11.
  EXPECT_EQ(Bytes(buf.end() - 4, buf.end()), hex("01 00 00 0A"));
}

TEST(FlvMuxer, DestroyWantsAMuxer) {
  auto m = gw::FlvMuxer::create();
  write(*m, frame(annexb({kSps, kPps, kIdr}), 0));
  // destroy takes the pointer by reference and nulls it, so a second call sees null and answers
  // -2.
  EXPECT_EQ(gw::FlvMuxer::destroy(m), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(gw::FlvMuxer::destroy(m), -2);
}

TEST(AnnexB, SplitsUnitsAtEitherStartCode) {
  std::vector<gw::flv::NalUnit> units;
  // The leading FF comes before any start code and is skipped. The bytes between 00 00 01 and the
  // 4-byte code 00 00 00 01 form no unit. Trailing zeros are cut from the last unit, which leaves
  // it with the single byte 41.
  const Bytes data = hex("FF 00 00 01 67 01 00 00 00 01 68 02 00 00 01 65 03 00 00 01 00 00 00 01 41 00 00");
  gw::flv::split_annexb(data, units);
  ASSERT_EQ(units.size(), 4u);
  const std::uint8_t types[] = {7, 8, 5, 1};
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].type, types[i]);
    EXPECT_EQ(units[i].bytes.size(), i == 3 ? 1u : 2u);
  }
  // 00 00 02 and 00 01 are not start codes; the vector is left empty, so split_annexb replaces its
  // contents rather than appending.
  gw::flv::split_annexb(hex("00 00 02 00 01 01"), units);
  EXPECT_TRUE(units.empty());
}

// The fast search against the obvious one, on bytes dense in zeros and ones.
TEST(AnnexB, StartCodeSearchMatchesAPlainScan) {
  // A fixed seed keeps every run the same; the alphabet is weighted toward zeros so that partial
  // and overlapping start codes occur often.
  std::uint32_t seed = 12345;
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 1, 3, 0x65};
  // Lengths past several 16-byte steps of the vector search and every tail length.
  for (int round = 0; round < 300; ++round) {
    Bytes data(static_cast<std::size_t>(round % 101));
    for (auto& b : data) {
      seed = seed * 1664525u + 1013904223u;
      b = alphabet[(seed >> 16) % sizeof(alphabet)];
    }
    for (std::size_t from = 0; from <= data.size(); ++from) {
      // The reference answer is the index of the first 00 of the first 00 00 01 at or after from,
      // or data.size() when there is none, which is also the answer find_start_code must give.
      std::size_t plain = data.size();
      for (std::size_t i = from; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
          plain = i;
          break;
        }
      }
      ASSERT_EQ(gw::flv::find_start_code(data, from), plain) << "round " << round << " from " << from;
    }
  }
}

}  // namespace
