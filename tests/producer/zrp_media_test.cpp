// The producer's media pieces with its own code linked in: audio packing per codec, the
// talk sub-frame reader, the voice detector, the write exports' refusals, and the GPS send
// cycle and distance with a shifted tick against the relay.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/instance.h"
#include "media/bytes.h"
#include "obl/obl.h"
#include "push/audio_packer.h"
#include "push/push.h"
#include "push/subframe_reader.h"
#include "utilities/Conversions.h"
#include "voice/voice_detect.h"
#include "zrp/ZRP.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace zrp;
using media::bytes::get_le16;
using media::bytes::get_le32;

// Byte i is first + i, wrapping modulo 256. For example, counting(3, 0xFE) gives FE FF 00, so each
// frame's bytes differ and a misplaced copy shows up in a comparison.
Bytes counting(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// ---- audio packing ----

struct Packed {
  // Each packet the packer sends is copied here in order. A packet is only in this list if the
  // packer actually called the send step.
  std::vector<Bytes> packets;
  // The value every send returns, which the packer hands back from add; tests set it to see that
  // it is passed through.
  int result = 0;
  push::AudioPacker::Send sink() {
    // The lambda captures this, so the Packed must outlive every add call that uses its sink.
    return [this](std::span<const uint8_t> p) {
      packets.emplace_back(p.begin(), p.end());
      return result;
    };
  }
};

int add(push::AudioPacker& p, Packed& out, const Bytes& frame, int codec, uint32_t ts = 7, int rate = 8000) {
  // The fields, in order, are frame, codec, timestamp, volume 0x1FF, sample rate and 1234. Later
  // tests find 0x1FF's low byte at offset 24 and 1234 as the first little-endian word of every
  // packet.
  return p.add({frame, codec, ts, 0x1FF, rate, 1234}, out.sink());
}

TEST(AudioPacking, AmrGoesThreeToAPacketInTheFixedForm) {
  // 13- and 14-byte AMR frames (codec 5) must both pack three to a packet with the same head
  // layout.
  for (const size_t frameLen : {13u, 14u}) {
    push::AudioPacker p;
    Packed out;
    const Bytes f[3] = {counting(frameLen, 0x10), counting(frameLen, 0x40), counting(frameLen, 0x80)};
    EXPECT_EQ(add(p, out, f[0], 5, 100), 0);
    EXPECT_EQ(add(p, out, f[1], 5, 120), 0);
    EXPECT_TRUE(out.packets.empty()) << "nothing before the third frame";
    EXPECT_EQ(add(p, out, f[2], 5, 140), 0);
    ASSERT_EQ(out.packets.size(), 1u);
    const Bytes& k = out.packets[0];
    // Each sub-frame is a 4-byte head plus the frame. For example, 13-byte frames give sub = 17,
    // and 28 + 3 * 17 = 79.
    const size_t sub = frameLen + 4;
    ASSERT_EQ(k.size(), 28 + 3 * sub) << "79 bytes for 13-byte frames, 82 for MR515's 14";
    EXPECT_EQ(get_le32(&k[0]), 1234u);
    EXPECT_EQ(get_le32(&k[4]), 100u) << "the packet's first timestamp";
    EXPECT_EQ(k[8], 1);
    EXPECT_EQ(get_le16(&k[12]), sub);
    EXPECT_EQ(k[14], 1);
    EXPECT_EQ(k[15], 16);
    EXPECT_EQ(get_le16(&k[16]), 80);
    EXPECT_EQ(get_le16(&k[18]), 3);
    EXPECT_EQ(get_le16(&k[20]), 1);
    EXPECT_EQ(get_le16(&k[22]), 320);
    EXPECT_EQ(k[24], 0xFF) << "volume: its low 8 bits";
    for (int i = 0; i < 3; ++i) {
      // Sub-frame i starts right after the 28-byte head; with 13-byte frames the third starts at
      // 28 + 2 * 17 = 62. Its head is the codec byte and three zero bytes.
      const size_t at = 28 + i * sub;
      EXPECT_EQ(Bytes(k.begin() + at, k.begin() + at + 4), (Bytes{5, 0, 0, 0})) << i;
      EXPECT_EQ(Bytes(k.begin() + at + 4, k.begin() + at + sub), f[i]) << i;
    }
  }
}

TEST(AudioPacking, OneFramePacketsOfG711AndAac) {
  // Codecs 3, 4 and 1 use the fixed form, with a 28-byte head and one 4-byte sub-frame head, so
  // packet = len + 32. For example, 484 + 32 = 516 with a size field of len + 4 = 488. Codec 6
  // uses size field 1536, count 0 and an extra 4-byte item length, so its data starts at 36.
  struct Case {
    int codec;
    size_t len;
    int rate;
    size_t packet;
    uint16_t sizeField, count, pcm, rateField;
    size_t dataAt;
  } cases[] = {
      {3, 484, 8000, 516, 488, 1, 960, 80, 32},
      {4, 484, 8000, 516, 488, 1, 960, 80, 32},
      {1, 248, 8000, 280, 252, 1, 960, 80, 32},
      {6, 300, 16000, 336, 1536, 0, 2048, 160, 36},  // 12 + 16 + 4 + 4 + 300
  };
  for (const Case& c : cases) {
    push::AudioPacker p;
    Packed out;
    const Bytes f = counting(c.len, 3);
    EXPECT_EQ(add(p, out, f, c.codec, 9, c.rate), 0);
    ASSERT_EQ(out.packets.size(), 1u) << c.codec;
    const Bytes& k = out.packets[0];
    EXPECT_EQ(k.size(), c.packet) << c.codec;
    EXPECT_EQ(get_le16(&k[12]), c.sizeField) << c.codec;
    EXPECT_EQ(get_le16(&k[16]), c.rateField) << c.codec;
    EXPECT_EQ(get_le16(&k[18]), c.count) << c.codec;
    EXPECT_EQ(get_le16(&k[22]), c.pcm) << c.codec;
    if (c.codec == 6) {
      // In the variable form, bytes 28-29 carry the item length, which is 300 + 4 = 304 here.
      EXPECT_EQ(get_le16(&k[28]), c.len + 4) << "item length";
    }
    // In both forms the codec byte sits 4 bytes before the frame's data.
    EXPECT_EQ(k[c.dataAt - 4], c.codec);
    EXPECT_EQ(Bytes(k.begin() + static_cast<long>(c.dataAt), k.end()), f) << c.codec;
  }
}

TEST(AudioPacking, ACodecOrLengthChangeSendsThePartialPacketFirst) {
  push::AudioPacker p;
  Packed out;
  EXPECT_EQ(add(p, out, counting(14, 1), 5), 0);
  EXPECT_EQ(add(p, out, counting(14, 2), 5), 0);
  // A codec change from 5 to 3 flushes the two buffered AMR frames as a short packet, 28 + 2 * 18
  // = 64 bytes, before the G.711 frame goes out alone.
  EXPECT_EQ(add(p, out, counting(484, 3), 3), 0);
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_EQ(out.packets[0].size(), 28u + 2 * 18) << "two AMR frames";
  EXPECT_EQ(get_le16(&out.packets[0][18]), 2) << "the count it holds";
  EXPECT_EQ(out.packets[1].size(), 516u);

  out.packets.clear();
  EXPECT_EQ(add(p, out, counting(13, 1), 5), 0);
  // A length change also flushes. The 13-byte frame leaves alone, and the new 14-byte frame stays
  // buffered as the first of a new packet.
  EXPECT_EQ(add(p, out, counting(14, 1), 5), 0);
  ASSERT_EQ(out.packets.size(), 1u) << "a 14-byte frame after a 13-byte one";
  EXPECT_EQ(out.packets[0].size(), 28u + 17);
  EXPECT_EQ(get_le16(&out.packets[0][18]), 1);
  EXPECT_EQ(p.frameCount(), 1);
}

TEST(AudioPacking, RefusalsAndTheSendResult) {
  push::AudioPacker p;
  Packed out;
  // Unsupported codecs are refused with -2 before anything is buffered.
  EXPECT_EQ(add(p, out, counting(20, 0), 7), -2) << "codec 7 is not packed";
  EXPECT_EQ(add(p, out, counting(14, 0), 5), 0);
  // A frame too large for one packet is refused with -3, and the AMR frame held from before is
  // thrown away with it.
  EXPECT_EQ(add(p, out, counting(2100, 0), 3), -3) << "over 2048 bytes with its heads";
  EXPECT_EQ(p.frameCount(), 0) << "the packet is dropped";
  // The limit is exact: 2017 bytes give 2049 with both heads, while 2016 gives exactly 2048.
  EXPECT_EQ(add(p, out, counting(2017, 0), 3), -3);
  EXPECT_EQ(add(p, out, counting(2016, 0), 3), 0) << "28 + 4 + 2016 fills the 2048 bytes";
  // A nonzero send result comes back unchanged from add.
  out.result = 1;
  EXPECT_EQ(add(p, out, counting(484, 0), 3), 1) << "the send step's result comes back";
}

// ---- sub-frames of received talk packets ----

TEST(SubFrames, HandedOutOneByOne) {
  // A fixed-form packet is written straight into the reader's own buffer. It has a 28-byte head
  // with sub-frame size 18, count 3 and producer 1, then three sub-frames that are each codec 5,
  // three zero bytes and 14 data bytes: 28 + 3 * 18 = 82 bytes in all.
  push::SubFrameReader rd;
  const Bytes subs[3] = {counting(14, 1), counting(14, 2), counting(14, 3)};
  uint8_t* b = rd.buffer();
  std::memset(b, 0, 28);
  media::bytes::put_le16(b + 12, 18);
  media::bytes::put_le16(b + 18, 3);
  media::bytes::put_le16(b + 20, 1);
  for (int i = 0; i < 3; ++i) {
    b[28 + i * 18] = 5;
    std::memset(b + 29 + i * 18, 0, 3);
    std::memcpy(b + 32 + i * 18, subs[i].data(), 14);
  }
  // 82 is the packet length; 77 is the number that next hands back with every sub-frame.
  ASSERT_EQ(rd.open(82, 77), push::SubFrameReader::kOpened);
  uint8_t out[64];
  int codec = 0;
  uint16_t no = 0;
  // A 13-byte output cannot take a 14-byte sub-frame. The call fails with -3 without consuming it,
  // so the loop below still gets subs[0] first.
  EXPECT_EQ(rd.next(out, 13, &codec, &no), -3) << "a buffer too small keeps the sub-frame";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rd.next(out, sizeof out, &codec, &no), 14);
    EXPECT_EQ(Bytes(out, out + 14), subs[i]);
    EXPECT_EQ(codec, 5);
    EXPECT_EQ(no, 77);
  }
  // After three sub-frames the reader is drained.
  EXPECT_TRUE(rd.empty());
}

TEST(SubFrames, HeadsAreChecked) {
  // Each case writes only the size, count and producer fields and leaves the rest zeroed. For
  // example, three 18-byte sub-frames need 28 + 54 = 82 bytes, so a length of 81 is a bad head.
  struct Case {
    const char* what;
    int length;
    uint16_t size, count, producer;
    push::SubFrameReader::Open want;
  } cases[] = {
      {"shorter than its heads", 27, 18, 1, 1, push::SubFrameReader::kBadHeads},
      {"sub-frame size 4", 40, 4, 1, 1, push::SubFrameReader::kBadHeads},
      {"sub-frames past the end", 81, 18, 3, 1, push::SubFrameReader::kBadHeads},
      {"variable form", 60, 1536, 0, 1, push::SubFrameReader::kVariable},
      {"another producer", 82, 18, 3, 2, push::SubFrameReader::kProducer},
      {"over the buffer", 2049, 18, 3, 1, push::SubFrameReader::kBadHeads},
  };
  for (const Case& c : cases) {
    push::SubFrameReader rd;
    uint8_t* b = rd.buffer();
    // The whole buffer is zeroed, so fields the case does not set read as zero.
    std::memset(b, 0, push::kReadBufferSize);
    media::bytes::put_le16(b + 12, c.size);
    media::bytes::put_le16(b + 18, c.count);
    media::bytes::put_le16(b + 20, c.producer);
    EXPECT_EQ(rd.open(c.length, 0), c.want) << c.what;
    // Whatever the refusal, the reader holds no sub-frames afterwards.
    EXPECT_TRUE(rd.empty()) << c.what;
  }
}

// ---- voice detector ----

// A 516-byte G.711 A-law frame whose samples are the A-law codes of `pcm(i)`.
Bytes alawFrame(int (*pcm)(int), uint8_t mark) {
  // The head takes 36 bytes, and the 480 samples fill offsets 36 to 515. Byte 0 carries a mark so
  // tests can tell which frame came back.
  Bytes f(516, 0);
  f[0] = mark;
  for (int i = 0; i < 480; ++i) {
    // Nearest A-law code of the sample, found by search: the decoder is the reference.
    const int want = pcm(i);
    int best = 0;
    // The search is strict less-than, so on a tie the lower code is kept.
    for (int c = 0; c < 256; ++c)
      if (std::abs(ALaw_Decode(static_cast<uint8_t>(c)) - want) <
          std::abs(ALaw_Decode(static_cast<uint8_t>(best)) - want))
        best = c;
    f[36 + i] = static_cast<uint8_t>(best);
  }
  return f;
}
// A 440 Hz sine at 8000 samples per second with peak 8000, loud enough to count as voice at the
// default threshold.
int tone(int i) { return static_cast<int>(8000 * std::sin(i * 2 * M_PI * 440 / 8000)); }
int quiet(int) { return 0; }

struct Detector {
  // Each Detector owns one detector from Init and releases it in its destructor; copying would
  // free it twice.
  voice::VoiceDetect* vd = voice::VoiceDetect_Init();
  ~Detector() { voice::VoiceDetect_Fini(vd); }
  int pump(const Bytes& f, Bytes* prev = nullptr) {
    const uint8_t* p = nullptr;
    int n = 0;
    const int r = voice::VoiceDetect_PumpFrame(vd, f.data(), static_cast<int>(f.size()), &p, &n);
    // The frame handed back is copied only when the result is 0. Any other result leaves prev
    // empty, so stale bytes cannot pass a check.
    if (prev) *prev = (r == 0) ? Bytes(p, p + n) : Bytes();
    return r;
  }
};

TEST(VoiceDetect, DecisionsAndThePreviousFrame) {
  Detector d;
  EXPECT_EQ(d.vd->threshold, 400);
  const Bytes voiced1 = alawFrame(tone, 1), voiced2 = alawFrame(tone, 2);
  Bytes prev;
  // Result 1 is a voiced frame with no earlier frame to hand back.
  EXPECT_EQ(d.pump(voiced1, &prev), 1) << "the first frame has nothing before it";
  const uint8_t* held = nullptr;
  int heldLen = 0;
  // The raw call is used so the pointer returned into the detector's storage can be checked after
  // the call.
  ASSERT_EQ(voice::VoiceDetect_PumpFrame(d.vd, voiced2.data(), 516, &held, &heldLen), 0);
  EXPECT_EQ(Bytes(held, held + heldLen), voiced1) << "the frame handed back is the one before";
  // The bytes handed back stay the previous frame's while the caller sends them.
  EXPECT_EQ(held[0], 1);
  int sends = 0;
  // The quiet frames are marked 10 to 34. Of the 25, exactly 20 still return 0, so sends are kept
  // up across a gap in speech.
  for (int i = 0; i < 25; ++i) sends += d.pump(alawFrame(quiet, static_cast<uint8_t>(10 + i)), &prev) == 0;
  EXPECT_EQ(sends, 20) << "a hangover of 20 frames";
  EXPECT_EQ(d.pump(alawFrame(tone, 50), &prev), 0) << "speech starts again";
  // 34 is the mark of the 25th quiet frame, the one just before the tone.
  EXPECT_EQ(prev[0], 34) << "with the silent frame before it";
}

TEST(VoiceDetect, ThresholdsAndLimits) {
  Detector d;
  voice::VoiceDetect_SetThreshold(d.vd, 0);
  // Thirty-six 0xD5 bytes make a frame that is only a head, with no samples.
  const Bytes tiny(36, 0xD5);
  EXPECT_EQ(d.pump(tiny), 1);
  EXPECT_EQ(d.pump(tiny), 0) << "threshold 0: even a frame without samples is voiced";
  EXPECT_EQ(d.pump(alawFrame(quiet, 0)), 0);
  // 2048 bytes are over the detector's limit and are refused with -2. The last stored frame, a
  // 516-byte quiet one, stays in place.
  const Bytes big(2048, 0);
  EXPECT_EQ(d.pump(big), -2);
  EXPECT_EQ(d.vd->prevLength, 516) << "the refused frame is not stored";
  // A null detector is refused with -1 before the frame or the out-pointers are touched.
  EXPECT_EQ(voice::VoiceDetect_PumpFrame(nullptr, big.data(), 10, nullptr, nullptr), -1);

  hZRP h = nullptr;
  const unsigned char hash[16] = {}, ppw[64] = {};
  ASSERT_EQ(ZRP_Create("127.0.0.1", 1, "PU", hash, 1, ppw, "D", "M", "S", "H", "V", 0, &h), 0);
  // Through the handle, level 4 gives a threshold of 400 and level 0 gives 0.
  ZRP_SetVoiceDetectThreshold(h, 4);
  EXPECT_EQ(h->media.detector->threshold, 400);
  ZRP_SetVoiceDetectThreshold(h, 0);
  EXPECT_EQ(h->media.detector->threshold, 0);
  ZRP_Delete(h);
}

// ---- exports ----

TEST(MediaExports, NullHandleAndBadArguments) {
  unsigned char buf[64] = {};
  int codec = 0;
  unsigned short no = 0;
  char token[128];
  // With a null handle, every write, read and talk export shown returns -2. The void ones below
  // must merely return.
  EXPECT_EQ(ZRP_WriteVideoFrame(nullptr, 0, buf, 10, 4, 0, 1, 2, 2), -2);
  EXPECT_EQ(ZRP_WriteVideoFrameWithHead(nullptr, 0, buf, 50, 1, 2, 2), -2);
  EXPECT_EQ(ZRP_WriteGPSFrame(nullptr, 1, 1, 0, 0, 0, 0), -2);
  EXPECT_EQ(ZRP_WriteAudioFrame(nullptr, 0, buf, 10, 3, 0, 0), -2);
  EXPECT_EQ(ZRP_WriteAudioFrame2(nullptr, 0, buf, 10, 3, 0, 0, 8000), -2);
  EXPECT_EQ(ZRP_WriteAudioFrameWithHead(nullptr, 0, buf, 40), -2);
  EXPECT_EQ(ZRP_ReadAudioFrameWithHeadTSNO(nullptr, buf, 64, 1, &no), -2);
  EXPECT_EQ(ZRP_ReadAudioFrameWithTSNO(nullptr, buf, 64, &codec, 1, &no), -2);
  EXPECT_EQ(ZRP_StartTalk(nullptr, "127.0.0.1", 1, "t"), -2);
  EXPECT_EQ(ZRP_GetTeamTalkToken(nullptr, token), -2);
  ZRP_StopVideo(nullptr, 0);
  ZRP_StopTalk(nullptr);
  ZRP_TeamTalkSectionEnd(nullptr);
  ZRP_DisableTalkPlay(nullptr);

  hZRP h = nullptr;
  const unsigned char hash[16] = {}, ppw[64] = {};
  ASSERT_EQ(ZRP_Create("127.0.0.1", 1, "PU", hash, 1, ppw, "D", "M", "S", "H", "V", 0, &h), 0);
  // Only IV 0 and GPS 0 exist, and no channel has been made for either.
  ZRP_AddRes(h, "IV", "cam", "", 1);
  ZRP_AddRes(h, "GPS", "gps", "", 1);
  ZRP_SetVATransMode(h, 1);
  // -2 means no such resource, while -10 means the resource exists but has no channel.
  EXPECT_EQ(ZRP_WriteVideoFrame(h, 1, buf, 10, 4, 0, 1, 2, 2), -2) << "no IV 1";
  EXPECT_EQ(ZRP_WriteVideoFrame(h, 0, buf, 10, 4, 0, 1, 2, 2), -10) << "no channel";
  // static keeps the large buffer off the stack; a frame of this size is refused with -3 before
  // the missing channel is noticed.
  static Bytes huge(1048576 - 39);
  EXPECT_EQ(ZRP_WriteVideoFrame(h, 0, huge.data(), static_cast<int>(huge.size()), 4, 0, 1, 2, 2), -3);
  EXPECT_EQ(ZRP_WriteAudioFrame(h, 0, buf, 10, 8, 0, 0), -2) << "a codec that is not packed";
  EXPECT_EQ(ZRP_WriteAudioFrame(h, 0, buf, 10, 3, 0, 0), -10) << "no channel for index 0";
  EXPECT_EQ(ZRP_ReadAudioFrameWithHead(h, buf, 64), -10);
  EXPECT_EQ(ZRP_ReadAudioFrame(h, buf, 64, &codec), -10);
  EXPECT_EQ(ZRP_GetTeamTalkToken(h, token), 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN, infinity and coordinates past ±180 longitude or ±90 latitude are each refused with -2.
  for (auto [lon, lat] : {std::pair{nan, 1.0}, {1.0, INFINITY}, {180.5, 1.0}, {1.0, -90.1}})
    EXPECT_EQ(ZRP_WriteGPSFrame(h, lon, lat, 0, 0, 0, 0), -2) << lon << " " << lat;
  ZRP_Delete(h);
}

// ---- GPS against the relay, with a shifted tick ----

std::atomic<uint32_t> g_offset{0};
// Steady-clock milliseconds are cut to 32 bits and g_offset is added, so a test moves the
// producer's clock forward by setting the offset instead of sleeping.
uint32_t shifted_tick() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + g_offset.load();
}

class GpsAgainstRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is installed before the handle is created, so creation time is already read through
    // the shifted clock.
    OBL_SetTickHook(shifted_tick);
    g_offset = 0;
    char d[] = "/tmp/zrpgpsXXXXXX";
    dir = mkdtemp(d);
    // The relay picks its own port and reports it under the tag PORT. It writes one JSON event per
    // line to a file in the fresh directory.
    ASSERT_TRUE(relay.start({nktest::python(), nktest::source_dir() + "/tests/peers/media_relay.py", "--port", "0",
                             "--token", "gps:pushmedia", "--keepalive-s", "0.2", "--events", dir + "/ev.jsonl"},
                            {}, true));
    port = relay.readTagged("PORT");
    ASSERT_GT(port, 0);
    ASSERT_EQ(ZRP_Startup(), 0);
    const unsigned char hash[16] = {}, ppw[64] = {};
    ASSERT_EQ(ZRP_Create("127.0.0.1", 1, "PU", hash, 1, ppw, "D", "M", "S", "H", "V", 0, &h), 0);
    ZRP_AddRes(h, "GPS", "gps", "", 1);
  }
  void TearDown() override {
    // The handle is deleted before the library cleanup and before the relay stops, and the tick
    // hook is removed last.
    ZRP_Delete(h);
    ZRP_Cleanup();
    relay.stop();
    std::remove((dir + "/ev.jsonl").c_str());
    rmdir(dir.c_str());
    OBL_SetTickHook(nullptr);
  }

  // The GPS channel made as the push-mode command makes it; the probe runs as the run step.
  void openChannel() {
    hWBT w = nullptr;
    // The handle's channel takes ownership of the WBT through reset, and the lock guards it
    // against a concurrent run step.
    ASSERT_EQ(WBT_Create("127.0.0.1", static_cast<uint16_t>(port), "gps", nullptr, nullptr, nullptr, &w), 0);
    std::lock_guard<std::recursive_mutex> g(h->lock);
    findResource(h, "GPS", 0)->chan.wbt.reset(w);
  }
  bool connected() {
    std::lock_guard<std::recursive_mutex> g(h->lock);
    return findResource(h, "GPS", 0)->chan.ok;
  }
  // Runs the channel probe for a while (keepalives both ways).
  void probe(int ms) {
    // Each round runs one step under the lock and sleeps outside it; about ms / 5 rounds are run.
    for (int i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard<std::recursive_mutex> g(h->lock);
        push::WBTM_Run(h);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<rapidjson::Document> gpsIn() {
    std::vector<rapidjson::Document> out;
    std::ifstream in(dir + "/ev.jsonl");
    // The whole file is read again on every call. Lines that do not parse, such as a half-written
    // last one, are skipped.
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document e;
      e.Parse(line.c_str());
      if (!e.HasParseError() && std::string(e["event"].GetString()) == "gps_in") out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<rapidjson::Document> waitGps(size_t n) {
    // At most 200 rounds of about 10 ms each, stopping once n gps_in events are seen.
    for (int i = 0; i < 200 && gpsIn().size() < n; ++i) probe(10);
    return gpsIn();
  }

  nktest::ChildProcess relay;
  std::string dir;
  int port = 0;
  hZRP h = nullptr;
};

TEST_F(GpsAgainstRelay, OneFramePerCycleWithTheDistanceCarried) {
  openChannel();
  // At offset 0, creation was under 9.7 s ago; this fix is the start of the distance.
  EXPECT_EQ(ZRP_WriteGPSFrame(h, 1, 1, 0, 0, 0, 0), 0) << "within 9.7 s of creation: dropped";
  g_offset = 9800;
  // This fix is refused while the channel connects, yet the expected distance below still starts
  // with its leg.
  EXPECT_EQ(ZRP_WriteGPSFrame(h, 1, 1.001, 0, 0, 0, 0), -10) << "the channel is still connecting";
  for (int i = 0; i < 200 && !connected(); ++i) probe(10);
  ASSERT_TRUE(connected());
  // The way so far (one leg) stays for the frame that is sent.
  g_offset = 9800 + 9800;
  probe(300);
  // The relay's fields are fixed point, as the expected values show. Longitude and latitude are
  // times 1e7, bearing times 100 (27050), speed times 10 (123), and altitude -15.7 is cut to -15.
  EXPECT_EQ(ZRP_WriteGPSFrame(h, -122.4194155, 37.7749, 270.5, 12.3, -15.7, 3), 0);
  auto got = waitGps(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["lon"].GetInt(), -1224194155);
  EXPECT_EQ(got[0]["lat"].GetInt(), 377749000);
  EXPECT_EQ(got[0]["bearing"].GetInt(), 27050);
  EXPECT_EQ(got[0]["speed"].GetInt(), 123);
  EXPECT_EQ(got[0]["alt"].GetInt(), -15);
  EXPECT_EQ(got[0]["type"].GetInt(), 3);
  // GPS_GetDistance takes latitude first. The legs are (1,1) to (1.001,1), then on to the fix
  // being sent.
  const double legs = GPS_GetDistance(1, 1, 1.001, 1) + GPS_GetDistance(1.001, 1, 37.7749, -122.4194155);
  EXPECT_NEAR(got[0]["distance"].GetDouble(), legs, legs * 1e-5);

  // Offset 20600 is only 1 s after the frame sent at 19600.
  g_offset = 9800 + 9800 + 1000;
  probe(50);
  EXPECT_EQ(ZRP_WriteGPSFrame(h, -122.4, 37.78, 0, 0, 0, 3), 0) << "1 s later: dropped";
  // Offset 29300 is 9.7 s after the last frame sent, so this fix goes out.
  g_offset = 9800 + 9800 + 9700;
  probe(300);
  EXPECT_EQ(ZRP_WriteGPSFrame(h, -122.41, 37.79, 0, 0, 0, 3), 0);
  got = waitGps(2);
  ASSERT_EQ(got.size(), 2u) << "9.7 s after the last frame sent";
  const double carried =
      GPS_GetDistance(37.7749, -122.4194155, 37.78, -122.4) + GPS_GetDistance(37.78, -122.4, 37.79, -122.41);
  EXPECT_NEAR(got[1]["distance"].GetDouble(), carried, carried * 1e-5) << "the dropped fix's leg is carried";
}

}  // namespace
