// The MP4 file's writer hands the caller's bytes back when the call returns: the caller may
// reuse its buffer at once (the pumps reuse theirs), also while audio keeps video waiting.
// Its audio is encoded on a thread of its own: the file is the same whether that thread kept
// up or was far behind when the file was closed, and dropping a writer with blocks still in
// its queue neither hangs nor leaks; a recording shorter than the batch the encoder thread
// waits for is written whole.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mp4/muxer.h"

namespace {

std::vector<std::uint8_t> picture(int i) {
  // A start code, an IDR or non-IDR slice header byte, then a payload unique to the picture.
  std::vector<std::uint8_t> v = {0, 0, 0, 1, static_cast<std::uint8_t>(i % 10 == 0 ? 0x65 : 0x41)};
  std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
  for (int k = 0; k < 3000; ++k) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v.push_back(static_cast<std::uint8_t>(x | 1));  // no zero bytes: no start code inside
  }
  return v;
}

// Baseline profile: the sample entry is written from these bytes without decoding them.
const std::vector<std::uint8_t> kSets = {0,    0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab,
                                         0xcd, 0, 0, 0, 1,    0x68, 0xce, 0x38, 0x80};

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("muxer_test_" + std::to_string(::getpid()) + "_" + name + ".mp4");
}

int open_file(const std::filesystem::path& path, dremon::Muxer& m) {
  dremon::VideoParams video;
  video.width = 64;
  video.height = 64;
  video.parameter_sets = kSets;
  return dremon::openMuxer(path.string(), video, m);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Pumps `seconds` of pictures (every 40 ms) and of a tone under noise (frames of 60 ms), as
// a download does: as fast as they come, or pausing after each audio frame so that the
// encoder thread keeps up. With talk, a second tone joins as talk audio half way, where the
// track's encoding moves from one channel to the pair.
int pump_recording(dremon::MuxerState& m, int seconds, bool paced, bool talk = false) {
  std::uint32_t noise = 12345;
  int sample = 0;
  for (int ms = 0; ms < seconds * 1000; ms += 20) {
    if (ms % 40 == 0) {
      const auto p = picture(ms / 40);
      dremon::MuxedFrame f;
      f.data = p;
      f.timestamp = static_cast<std::uint32_t>(ms);
      f.key = ms / 40 % 10 == 0;
      if (const int rc = dremon::writeMuxedFrame(m, f); rc != 0) return rc;
    }
    if (ms % 60 == 0) {
      std::vector<std::int16_t> pcm(480);
      for (auto& x : pcm) {
        noise = noise * 1103515245u + 12345u;
        x = static_cast<std::int16_t>(8000 * std::sin(sample++ * 0.3455) + static_cast<int>(noise >> 21) - 1024);
      }
      dremon::MuxedFrame a;
      a.kind = dremon::MediaKind::Audio;
      a.data = {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2};
      a.timestamp = static_cast<std::uint32_t>(ms);
      if (const int rc = dremon::writeMuxedFrame(m, a); rc != 0) return rc;
      if (talk && ms >= seconds * 500) {
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.785));
        a.source = 1;
        if (const int rc = dremon::writeMuxedFrame(m, a); rc != 0) return rc;
      }
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return 0;
}

TEST(Muxer, TheFileDoesNotDependOnTheEncoderThreadsPace) {
  for (const bool talk : {false, true}) {
    std::string files[2];
    for (const bool paced : {false, true}) {
      const auto path = temp_file(paced ? "paced" : "burst");
      dremon::Muxer m;
      ASSERT_EQ(open_file(path, m), 0);
      // 12 s: some 90 blocks, far more than the encoder thread may be behind.
      ASSERT_EQ(pump_recording(*m, 12, paced, talk), 0);
      ASSERT_EQ(dremon::closeMuxer(m), 0);
      files[paced] = read_file(path);
      std::filesystem::remove(path);
    }
    EXPECT_GT(files[0].size(), 300000u);
    EXPECT_TRUE(files[0] == files[1]) << "talk " << talk << ": sizes " << files[0].size() << " and " << files[1].size();
  }
}

// The encoder thread sleeps until a batch of blocks waits: a recording of fewer blocks than
// that (a picture and 300 ms of audio: two blocks and the rest) is still encoded whole at close.
TEST(Muxer, FewerBlocksThanTheEncodersBatchAreWrittenAtClose) {
  std::string files[2];
  for (const bool paced : {false, true}) {
    const auto path = temp_file(paced ? "short_paced" : "short_burst");
    dremon::Muxer m;
    ASSERT_EQ(open_file(path, m), 0);
    const auto p = picture(0);
    dremon::MuxedFrame f;
    f.data = p;
    f.key = true;
    ASSERT_EQ(dremon::writeMuxedFrame(*m, f), 0);
    std::vector<std::int16_t> pcm(480);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(6000 * std::sin(i * 0.3455));
    for (int k = 0; k < 5; ++k) {
      dremon::MuxedFrame a;
      a.kind = dremon::MediaKind::Audio;
      a.data = {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2};
      a.timestamp = static_cast<std::uint32_t>(60 * k);
      ASSERT_EQ(dremon::writeMuxedFrame(*m, a), 0);
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(dremon::closeMuxer(m), 0);
    files[paced] = read_file(path);
    std::filesystem::remove(path);
  }
  EXPECT_NE(files[0].find("mp4a"), std::string::npos);
  EXPECT_TRUE(files[0] == files[1]) << "sizes " << files[0].size() << " and " << files[1].size();
}

TEST(Muxer, DroppedWithBlocksStillQueued) {
  const auto path = temp_file("dropped");
  dremon::Muxer m;
  ASSERT_EQ(open_file(path, m), 0);
  ASSERT_EQ(pump_recording(*m, 12, false), 0);
  m.reset();  // no trailer: the encoder thread stops with blocks left (ASan: nothing leaks)
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

TEST(Muxer, CallersBytesMayBeReusedWhenTheCallReturns) {
  const auto path = temp_file("reuse");
  dremon::Muxer m;
  ASSERT_EQ(open_file(path, m), 0);

  std::vector<std::uint8_t> buffer;  // one buffer for every call, as a pump keeps it
  std::vector<std::int16_t> pcm(480, 1000);
  for (int i = 0; i < 50; ++i) {
    buffer = picture(i);
    dremon::MuxedFrame f;
    f.data = buffer;
    f.timestamp = static_cast<std::uint32_t>(i * 40);
    f.key = i % 10 == 0;
    ASSERT_EQ(dremon::writeMuxedFrame(*m, f), 0);
    std::fill(buffer.begin(), buffer.end(), 0xEE);  // the caller moves on
    if (i % 3 == 0) {
      dremon::MuxedFrame a;
      a.kind = dremon::MediaKind::Audio;
      a.data = {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2};
      a.timestamp = static_cast<std::uint32_t>(i * 40);
      ASSERT_EQ(dremon::writeMuxedFrame(*m, a), 0);
    }
  }
  ASSERT_EQ(dremon::closeMuxer(m), 0);

  const std::string file = read_file(path);
  std::filesystem::remove(path);
  for (int i = 0; i < 50; ++i) {
    const auto p = picture(i);
    const std::string payload(p.begin() + 4, p.end());  // stored behind a length, not a start code
    EXPECT_NE(file.find(payload), std::string::npos) << "picture " << i;
  }
  EXPECT_EQ(file.find(std::string(64, '\xEE')), std::string::npos);
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own figures (its header is not installed with GCC's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}
#endif

// What the file's writer counts for its index covers what libavformat holds for it, and
// what it counts for the file covers the finished file: a caller bounding the writer by its
// count bounds what the writer really holds. Tiny packets, as a relay can send them.
TEST(Muxer, TheWritersCountCoversTheIndexItHoldsAndTheFile) {
  const auto path = temp_file("held");
  dremon::Muxer m;
  ASSERT_EQ(open_file(path, m), 0);
  const std::vector<std::uint8_t> tiny = {0, 0, 0, 1, 0x65, 0x88};
  dremon::MuxedFrame f;
  f.data = tiny;
  f.key = true;
  ASSERT_EQ(dremon::writeMuxedFrame(*m, f), 0);
  const std::size_t before = heap_in_use();
  const dremon::MuxerHeld first = dremon::muxerHeld(*m);
  constexpr int kPackets = 50000;
  for (int i = 1; i <= kPackets; ++i) {
    f.timestamp = static_cast<std::uint32_t>(i * 40);
    f.key = i % 25 == 0;
    ASSERT_EQ(dremon::writeMuxedFrame(*m, f), 0);
  }
  const std::size_t grown = heap_in_use() - before;
  const dremon::MuxerHeld held = dremon::muxerHeld(*m);
  EXPECT_GT(grown, kPackets * 32u) << "the muxer keeps an entry per packet";
  EXPECT_GE(held.index_bytes - first.index_bytes, grown) << "counted as it is held";
  EXPECT_LE(held.index_bytes - first.index_bytes, 2 * grown) << "not far beyond it";
  ASSERT_EQ(dremon::closeMuxer(m), 0);
  EXPECT_LE(std::filesystem::file_size(path), held.file_bytes);
  EXPECT_GE(std::filesystem::file_size(path), held.file_bytes - held.index_bytes);
  std::filesystem::remove(path);
}

}  // namespace
