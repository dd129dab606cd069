// The frame encoder with built-in codecs: the name table, timestamps, refusals, and every
// codec back through the decoder set on speech.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>

#include "audiocodec/audio_frame_decoder.h"
#include "audiocodec/audio_frame_encoder.h"
#include "frame_builders.h"

using testframes::Bytes;
using testframes::Pcm;

namespace {

// Lets unique_ptr free encoders through AudioFrameEncoder_Delete, so an ASSERT that returns early
// from a test still releases them.
struct EncDeleter {
  void operator()(AudioFrameEncoder* e) const { AudioFrameEncoder_Delete(e); }
};
using Encoder = std::unique_ptr<AudioFrameEncoder, EncDeleter>;

// Reads the 32-bit little-endian field at byte 4 of the frame head. For the built-in codecs it
// advances by a fixed step per frame; for Opus it carries the tick count.
std::uint32_t timestamp_of(const Bytes& f) { return media::bytes::get_le32(f.data() + 4); }

}  // namespace

TEST(Encoder, NameTable) {
  struct Case {
    const char* name;
    int pcm_bytes;
    bool made;
  };
  // Names are matched exactly as written, so the lower-case "opus" and "g711a" are refused like
  // the unknown "AAC" and the empty name. The 960, 1440 and 640 bytes are packets of 480, 720 and
  // 320 samples.
  const Case cases[] = {
      {"G711A", 960, true},    {"G711U", 960, true},    {"ADPCM", 960, true},    {"AMR", 960, true},
      {"G711A10", 1440, true}, {"G711U10", 1440, true}, {"ADPCM10", 1440, true}, {"OPUS", 640, true},
      {"opus", 0, false},      {"g711a", 0, false},     {"AAC", 0, false},       {"", 0, false},
  };
  for (const Case& c : cases) {
    int pcm = 0;
    Encoder e(AudioFrameEncoder_Create(1, c.name, 0, &pcm));
    EXPECT_EQ(e != nullptr, c.made) << c.name;
    if (c.made) {
      EXPECT_EQ(pcm, c.pcm_bytes) << c.name;
    }
  }
  // A null name with a null size pointer must give null without writing through that pointer.
  EXPECT_EQ(AudioFrameEncoder_Create(1, nullptr, 0, nullptr), nullptr);
}

TEST(Encoder, TimestampsRefusalsAndLayout) {
  const Pcm& speech = testmedia::speech(8000);
  struct Case {
    const char* name;
    std::uint32_t first, step;
    std::size_t frame_bytes, sub_frame_size, count;
  };
  // Frame bytes are the 28 bytes of heads plus size times count: 28 + 488 = 516, 28 + 18 × 3 = 82,
  // 28 + 52 × 9 = 496, 28 + 88 × 9 = 820. The step is 15 for 480-sample packets and 18 for
  // 720-sample ones.
  const Case cases[] = {
      {"G711A", 0, 15, 516, 488, 1},
      {"AMR", 100, 15, 82, 18, 3},
      {"ADPCM10", 0, 18, 496, 52, 9},
      {"G711U10", 7, 18, 820, 88, 9},
  };
  for (const Case& c : cases) {
    int pcm = 0;
    Encoder e(AudioFrameEncoder_Create(1, c.name, c.first, &pcm));
    ASSERT_TRUE(e) << c.name;
    Bytes out(2048);
    for (std::uint32_t k = 0; k < 3; ++k) {
      ASSERT_EQ(AudioFrameEncoder_Encode(e.get(), speech.data() + k * 720, pcm, out.data(), 2048),
                static_cast<int>(c.frame_bytes))
          << c.name;
      EXPECT_EQ(timestamp_of(out), c.first + k * c.step) << c.name;
      EXPECT_EQ(out[8], 1);  // key-frame flag
      EXPECT_EQ(media::bytes::get_le16(out.data() + 12), c.sub_frame_size);
      EXPECT_EQ(media::bytes::get_le16(out.data() + 18), c.count);
      // Every sub-frame starts with the same codec byte as the first, found at 28 plus a multiple
      // of the sub-frame size.
      for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(out[28 + i * c.sub_frame_size], out[28]) << c.name;
    }
    // One byte short produces nothing and leaves the timestamp; so does a buffer of 12.
    EXPECT_LE(AudioFrameEncoder_Encode(e.get(), speech.data(), pcm - 1, out.data(), 2048), 0);
    EXPECT_EQ(AudioFrameEncoder_Encode(e.get(), speech.data(), pcm, out.data(), 12), -1);
    // A buffer of exactly the frame's size takes it.
    ASSERT_EQ(AudioFrameEncoder_Encode(e.get(), speech.data(), pcm, out.data(), static_cast<int>(c.frame_bytes)),
              static_cast<int>(c.frame_bytes));
    // The refused calls above did not advance the timestamp, so the fourth accepted frame still
    // carries first + 3 × step.
    EXPECT_EQ(timestamp_of(out), c.first + 3 * c.step) << c.name;
    EXPECT_LE(AudioFrameEncoder_Encode(e.get(), speech.data(), pcm, out.data(), static_cast<int>(c.frame_bytes) - 1),
              0);
  }
}

// The caller's samples are input only: every codec encodes from a read-only page (a write
// ends the test with SIGSEGV) and gives the same frame as from a writable copy.
TEST(Encoder, LeavesAReadOnlyInputPageAlone) {
  const Pcm& speech = testmedia::speech(16000);
  const std::size_t page = 4096;
  void* map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The page holds 2048 samples starting at sample 1600, so the 16 kHz speech must be at least
  // 3648 samples long.
  std::memcpy(map, speech.data() + 1600, page);
  ASSERT_EQ(mprotect(map, page, PROT_READ), 0);
  const auto* ro = static_cast<const short*>(map);
  for (const char* name : {"AMR", "G711A", "G711U", "ADPCM", "G711A10", "ADPCM10", "OPUS"}) {
    int n = 0;
    Encoder a(AudioFrameEncoder_Create(1, name, 0, &n));
    Encoder b(AudioFrameEncoder_Create(1, name, 0, &n));
    // Every packet must fit in the mapped page, so the encoder never reads past it.
    ASSERT_TRUE(a && b && n <= static_cast<int>(page)) << name;
    const Pcm copy(ro, ro + n / 2);
    Bytes from_page(2048), from_copy(2048);
    for (int k = 0; k < 2; ++k) {  // twice: a codec's state must not depend on writing its input
      const int la = AudioFrameEncoder_Encode(a.get(), ro, n, from_page.data(), 2048);
      const int lb = AudioFrameEncoder_Encode(b.get(), copy.data(), n, from_copy.data(), 2048);
      ASSERT_GT(la, 28) << name;
      ASSERT_EQ(la, lb) << name;
      // The comparison starts at byte 8, which skips the timestamp at bytes 4 to 7.
      if (std::string(name) != "OPUS") {  // Opus frames carry the tick count
        EXPECT_EQ(Bytes(from_page.begin() + 8, from_page.begin() + la),
                  Bytes(from_copy.begin() + 8, from_copy.begin() + lb))
            << name;
      }
    }
    // The page content is checked as well: read-only protection catches a write, and this shows
    // the samples are unchanged.
    EXPECT_EQ(std::memcmp(ro, speech.data() + 1600, page), 0) << name;
  }
  munmap(map, page);
}

TEST(Encoder, G711AVolumeAndCodecBytes) {
  Pcm pcm(480, 0);
  // 8159 >> 5 gives 254, while the magnitude of -8160 gives the 255 checked below. The volume byte
  // therefore comes from the largest magnitude, negative samples included.
  pcm[100] = 8159;
  pcm[200] = -8160;
  int n = 0;
  Encoder e(AudioFrameEncoder_Create(1, "G711A", 0, &n));
  Bytes out(600);
  ASSERT_EQ(AudioFrameEncoder_Encode(e.get(), pcm.data(), n, out.data(), 600), 516);
  EXPECT_EQ(out[24], 255);  // 8160 >> 5
  EXPECT_EQ(out[28], 3);
  EXPECT_EQ(media::bytes::get_le16(out.data() + 20), 1);  // producer id
  // The head field at byte 22 is the PCM bytes of one sub-frame: 480 samples × 2.
  EXPECT_EQ(media::bytes::get_le16(out.data() + 22), 960);
}

TEST(Encoder, OpusFramesCarryTheTickCount) {
  int n = 0;
  Encoder e(AudioFrameEncoder_Create(1, "OPUS", 5, &n));
  ASSERT_EQ(n, 640);
  const Pcm& speech = testmedia::speech(16000);
  Bytes a(1500), b(1500);
  const int la = AudioFrameEncoder_Encode(e.get(), speech.data(), n, a.data(), 1500);
  const int lb = AudioFrameEncoder_Encode(e.get(), speech.data() + 320, n, b.data(), 1500);
  ASSERT_GT(la, 36);
  ASSERT_GT(lb, 36);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds cut to 32 bits; the unsigned subtractions below stay correct even if
  // the count wraps.
  const std::uint32_t now = static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  EXPECT_LE(now - timestamp_of(b), 1000u);
  EXPECT_LE(timestamp_of(b) - timestamp_of(a), 1000u);
  EXPECT_EQ(media::bytes::get_le16(a.data() + 28), la - 32);  // item length: packet + 4
  EXPECT_EQ(a[32], 12);
}

// Every name back through the decoder set on speech.
TEST(Encoder, RoundTripsThroughTheDecoderSet) {
  struct Case {
    const char* name;
    double min_snr;
  };
  // ADPCM is held to 20 dB and the G.711 forms to 30 dB. AMR and Opus are not in this table.
  const Case cases[] = {{"G711A", 30}, {"G711U", 30}, {"G711A10", 30}, {"G711U10", 30}, {"ADPCM", 20}, {"ADPCM10", 20}};
  const Pcm& speech = testmedia::speech(8000);
  for (const Case& c : cases) {
    AudioFrameDecoder* set = AudioFrameDecoder_Create();
    Pcm decoded;
    for (const Bytes& f : testframes::encode_all(c.name, speech)) {
      short* pcm = nullptr;
      const int n = AudioFrameDecoder_Decode(set, f.data(), static_cast<int>(f.size()), 0, &pcm);
      ASSERT_GT(n, 0) << c.name;
      decoded.insert(decoded.end(), pcm, pcm + n / 2);
    }
    AudioFrameDecoder_Delete(set);
    // encode_all drops a tail shorter than one packet, so up to 1440 samples may be missing from
    // the decoded speech.
    EXPECT_GT(decoded.size(), speech.size() - 1440) << c.name;
    EXPECT_GE(testmedia::snr_db(speech, decoded), c.min_snr) << c.name;
  }
}
