// The AVI 1.0 writer: the file read back with a RIFF walker written from the format, the
// write buffer, the size limit, a failed write, and the stream limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "avi/avi_writer.h"

namespace {

namespace avi = platform::avi;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::string cc(const Bytes& b, std::size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

struct Chunk {
  std::string id;
  std::size_t at;  // of the chunk head
  std::uint32_t size;
  std::string list;  // list type for LIST chunks
};

// The chunks inside [from, to), one level deep.
std::vector<Chunk> walk(const Bytes& b, std::size_t from, std::size_t to) {
  std::vector<Chunk> out;
  while (from + 8 <= to) {
    Chunk c{cc(b, from), from, u32(b, from + 4), ""};
    if (c.id == "LIST") c.list = cc(b, from + 8);
    out.push_back(c);
    from += 8 + c.size + (c.size & 1);
  }
  return out;
}

class AviWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aviwriter.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

avi::StreamHeader video_header() {
  avi::StreamHeader h;
  h.type = avi::fourcc("vids");
  h.handler = avi::fourcc("H264");
  h.rate = 25;
  h.suggested_buffer_size = 320 * 240 * 3;
  h.frame_right = 320;
  h.frame_bottom = 240;
  return h;
}

avi::StreamHeader audio_header() {
  avi::StreamHeader h;
  h.type = avi::fourcc("auds");
  h.rate = 8000;
  h.sample_size = 2;
  return h;
}

TEST_F(AviWriterTest, FileReadsBackWithLateStreamsPaddingIndexAndPatchedSizes) {
  avi::AviWriter w;
  ASSERT_EQ(w.create(path("a.avi")), 0);
  const auto bih = avi::bitmap_info_header(320, 240, 24, avi::fourcc("H264"), 320 * 240 * 3);
  ASSERT_EQ(w.add_stream(video_header(), bih, true), 0);
  const Bytes key(101, 0xAB), inter(6, 0xCD), filler(4, 0);
  ASSERT_EQ(w.write(0, key, avi::kKeyFrameFlag), 0);
  ASSERT_EQ(w.write(0, filler, 0), 0);
  // The audio stream comes after video data, as the recorder makes it.
  const auto wfx = avi::wave_format_ex(1, 1, 8000, 16000, 2, 16);
  ASSERT_EQ(w.add_stream(audio_header(), wfx, false), 1);
  const Bytes pcm(960, 0x11);
  ASSERT_EQ(w.write(1, pcm, avi::kKeyFrameFlag), 0);
  ASSERT_EQ(w.write(0, inter, 0), 0);
  ASSERT_EQ(w.close(), 0);

  const Bytes b = read_file(path("a.avi"));
  ASSERT_GT(b.size(), 2048u);
  EXPECT_EQ(cc(b, 0), "RIFF");
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(cc(b, 8), "AVI ");
  const auto top = walk(b, 12, b.size());
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].list, "hdrl");
  EXPECT_EQ(top[1].id, "JUNK");
  EXPECT_EQ(top[2].list, "movi");
  EXPECT_EQ(top[2].at, 2036u);  // data starts at 2048
  EXPECT_EQ(top[3].id, "idx1");
  EXPECT_EQ(top[3].at + 8 + top[3].size, b.size());

  // avih: microseconds per frame, flags, total frames, streams, size.
  const auto hdrl = walk(b, top[0].at + 12, top[0].at + 8 + top[0].size);
  ASSERT_EQ(hdrl.size(), 3u);
  ASSERT_EQ(hdrl[0].id, "avih");
  ASSERT_EQ(hdrl[0].size, 56u);
  const std::size_t avih = hdrl[0].at + 8;
  EXPECT_EQ(u32(b, avih), 40000u);
  EXPECT_EQ(u32(b, avih + 12), 0x110u);  // has index, interleaved
  EXPECT_EQ(u32(b, avih + 16), 3u);      // video samples, the filler counted
  EXPECT_EQ(u32(b, avih + 24), 2u);
  EXPECT_EQ(u32(b, avih + 32), 320u);
  EXPECT_EQ(u32(b, avih + 36), 240u);

  // strl 0: vids H264 at 25/1, 3 samples, the BITMAPINFOHEADER; strl 1: auds 8000/1,
  // 480 samples of 2 bytes, the 18-byte WAVEFORMATEX.
  struct Want {
    const char* type;
    const char* handler;
    std::uint32_t rate, length, sample_size;
    const Bytes* format;
  } want[2] = {{"vids", "H264", 25, 3, 0, &bih}, {"auds", "\0\0\0\0", 8000, 480, 2, &wfx}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(hdrl[1 + i].list, "strl");
    const auto strl = walk(b, hdrl[1 + i].at + 12, hdrl[1 + i].at + 8 + hdrl[1 + i].size);
    ASSERT_EQ(strl.size(), 2u);
    const std::size_t h = strl[0].at + 8;
    EXPECT_EQ(strl[0].size, 56u);
    EXPECT_EQ(cc(b, h), want[i].type);
    EXPECT_EQ(cc(b, h + 4), std::string(want[i].handler, 4));
    EXPECT_EQ(u32(b, h + 20), 1u);  // scale
    EXPECT_EQ(u32(b, h + 24), want[i].rate);
    EXPECT_EQ(u32(b, h + 32), want[i].length);
    EXPECT_EQ(u32(b, h + 40), 0xFFFFFFFFu);  // quality
    EXPECT_EQ(u32(b, h + 44), want[i].sample_size);
    ASSERT_EQ(strl[1].id, "strf");
    EXPECT_EQ(Bytes(b.begin() + strl[1].at + 8, b.begin() + strl[1].at + 8 + strl[1].size), *want[i].format);
  }
  EXPECT_EQ(u16(b, hdrl[1].at + 12 + 8 + 48 + 4), 320u);  // rcFrame right
  EXPECT_EQ(u16(b, hdrl[1].at + 12 + 8 + 48 + 6), 240u);  // rcFrame bottom

  // movi: chunks in order, the odd one padded; idx1 with flags, offsets from 'movi'.
  const auto movi = walk(b, top[2].at + 12, top[2].at + 8 + top[2].size);
  const std::vector<std::pair<std::string, std::uint32_t>> chunks = {
      {"00dc", 101}, {"00dc", 4}, {"01wb", 960}, {"00dc", 6}};
  ASSERT_EQ(movi.size(), chunks.size());
  const std::uint32_t flags[] = {0x10, 0, 0x10, 0};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(movi[i].id, chunks[i].first);
    EXPECT_EQ(movi[i].size, chunks[i].second);
    const std::size_t e = top[3].at + 8 + 16 * i;
    EXPECT_EQ(cc(b, e), chunks[i].first);
    EXPECT_EQ(u32(b, e + 4), flags[i]);
    EXPECT_EQ(u32(b, e + 8), movi[i].at - (top[2].at + 8));
    EXPECT_EQ(u32(b, e + 12), chunks[i].second);
  }
  EXPECT_EQ(b[movi[0].at + 8 + 101], 0) << "pad byte";
  EXPECT_EQ(top[3].size, 16u * chunks.size());
}

TEST_F(AviWriterTest, ChunkThatWouldPassTheLimitIsRefusedAndNothingWritten) {
  avi::AviWriter w;
  ASSERT_EQ(w.create(path("limit.avi")), 0);
  w.set_size_limit(2048 + 3 * (8 + 1000) + 8 + 3 * 16);  // exactly three 1000-byte chunks
  ASSERT_EQ(w.add_stream(video_header(), avi::bitmap_info_header(1, 1, 24, 0, 3), true), 0);
  const Bytes chunk(1000, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(w.write(0, chunk, 0), 0) << i;
  const auto before = w.size();
  EXPECT_EQ(w.write(0, chunk, 0), -4);
  EXPECT_EQ(w.write(0, Bytes(1, 1), 0), -4);
  EXPECT_EQ(w.size(), before);
  EXPECT_EQ(w.stream_length(0), 3u);
  ASSERT_EQ(w.close(), 0);
  EXPECT_EQ(std::filesystem::file_size(path("limit.avi")), 2048u + 3 * 1008 + 8 + 48);
}

// The chunks go out through a write buffer: every way the buffer is left, the finished file
// holds every chunk in order, whole, ahead of its index, and nothing of an older file there.
TEST_F(AviWriterTest, BufferedChunksReachTheFileWholeAndInOrder) {
  constexpr std::size_t kBuf = avi::kWriteBuffer;
  const struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t old_file = 0;  // bytes of a file at the path before create
  } cases[] = {
      {"empty recording", {}},
      {"all still buffered at close, odd sizes padded", {101, 3, 960, 0, 7}},
      {"a chunk larger than the buffer first", {kBuf + 1, 5}},
      {"the buffer filled to the byte, then one more", {kBuf / 2 - 8, kBuf / 2 - 8, 1}},
      {"small, larger than the buffer, small", {1500, 3 * kBuf, 1501, kBuf - 100, 17}},
      {"an older, longer file is emptied", {10, 20}, 3 * kBuf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("buffered.avi");
    std::filesystem::remove(file);
    if (c.old_file) std::ofstream(file, std::ios::binary) << std::string(c.old_file, 'x');
    avi::AviWriter w;
    ASSERT_EQ(w.create(file), 0);
    ASSERT_EQ(w.add_stream(video_header(), avi::bitmap_info_header(1, 1, 24, 0, 3), true), 0);
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      ASSERT_EQ(w.write(0, Bytes(c.sizes[i], static_cast<std::uint8_t>(i + 1)), 0), 0) << i;
    ASSERT_EQ(w.close(), 0);

    const Bytes b = read_file(file);
    ASSERT_GE(b.size(), 2048u + 8);
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    const auto top = walk(b, 12, b.size());
    ASSERT_EQ(top.size(), 4u);
    ASSERT_EQ(top[2].list, "movi");
    ASSERT_EQ(top[3].id, "idx1");
    EXPECT_EQ(top[3].at + 8 + top[3].size, b.size()) << "nothing after the index";
    const auto movi = walk(b, top[2].at + 12, top[2].at + 8 + top[2].size);
    ASSERT_EQ(movi.size(), c.sizes.size());
    ASSERT_EQ(top[3].size, 16u * c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(movi[i].size, c.sizes[i]);
      const auto first = b.begin() + static_cast<std::ptrdiff_t>(movi[i].at + 8);
      EXPECT_EQ(std::count(first, first + static_cast<std::ptrdiff_t>(c.sizes[i]), static_cast<std::uint8_t>(i + 1)),
                static_cast<std::ptrdiff_t>(c.sizes[i]));
      EXPECT_EQ(u32(b, top[3].at + 8 + 16 * i + 8), movi[i].at - (top[2].at + 8));
    }
  }
}

// A file-size limit of the process stands in for a full disk. The failure shows at the write
// that sends the buffer out; the file is cut back to where the buffer starts, and close
// either finishes the file with every chunk but the failed one (room again) or reports the
// failure and leaves the head written at create (still no room).
TEST_F(AviWriterTest, FailedBufferWriteIsCutBackAndReported) {
  for (const bool room_at_close : {true, false}) {
    SCOPED_TRACE(room_at_close);
    const std::string file = path(room_at_close ? "room.avi" : "full.avi");
    avi::AviWriter w;
    ASSERT_EQ(w.create(file), 0);
    ASSERT_EQ(w.add_stream(video_header(), avi::bitmap_info_header(1, 1, 24, 0, 3), true), 0);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 8192;
    setrlimit(RLIMIT_FSIZE, &small);
    const Bytes chunk(1500, 7);
    int rc = 0;
    std::uint32_t written = 0;
    while ((rc = w.write(0, chunk, 0)) == 0) ++written;
    const auto cut = std::filesystem::file_size(file);
    if (room_at_close) setrlimit(RLIMIT_FSIZE, &saved);
    const int closed = w.close();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(rc, -5);
    EXPECT_EQ(written, avi::kWriteBuffer / 1508) << "the chunks that fit in the buffer";
    EXPECT_EQ(cut, 2048u) << "the part of the buffer that reached the file is cut off";
    const Bytes b = read_file(file);
    ASSERT_GE(b.size(), 2048u);
    if (room_at_close) {
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(b.size(), 2048u + written * 1508 + 8 + written * 16);
      EXPECT_EQ(u32(b, 4), b.size() - 8);
    } else {
      EXPECT_EQ(closed, -5);
      EXPECT_LE(b.size(), 8192u);
      EXPECT_EQ(u32(b, 4), 2040u) << "the head from create";
      EXPECT_EQ(u32(b, 2036 + 4), 4u) << "an empty movi list";
    }
  }
}

TEST_F(AviWriterTest, StreamRoomAndWritesWithoutAFile) {
  avi::AviWriter w;
  EXPECT_EQ(w.add_stream(video_header(), {}, true), -1) << "no file";
  EXPECT_EQ(w.write(0, Bytes(4), 0), -1);
  EXPECT_EQ(w.close(), 0);
  ASSERT_EQ(w.create(path("s.avi")), 0);
  EXPECT_EQ(w.add_stream(audio_header(), Bytes(avi::kMaxFormatSize + 1), false), -1);
  for (int i = 0; i < avi::kMaxStreams; ++i) EXPECT_EQ(w.add_stream(audio_header(), Bytes(18), false), i);
  EXPECT_EQ(w.add_stream(audio_header(), Bytes(18), false), -1);
  EXPECT_EQ(w.write(3, Bytes(4), 0), -1);
  EXPECT_EQ(w.write(2, Bytes(4), 0), 0);
  EXPECT_EQ(w.close(), 0);
  EXPECT_EQ(avi::chunk_id(2, false), avi::fourcc("02wb"));
  EXPECT_EQ(avi::chunk_id(0, true), avi::fourcc("00dc"));
}

TEST_F(AviWriterTest, CreateRefusesALinkOnlyWhenAsked) {
  std::ofstream(path("target")) << "keep";
  std::filesystem::create_symlink(path("target"), path("link.avi"));
  avi::AviWriter w;
  EXPECT_EQ(w.create(path("link.avi"), true), -1);
  EXPECT_EQ(std::filesystem::file_size(path("target")), 4u);
  EXPECT_EQ(w.create(path("missing/x.avi")), -1);
}

}  // namespace

namespace {

// The index grows a block at a time as chunks come, and its owner can count it: the memory
// it holds and the finished file's size. Across block boundaries every entry reaches the
// file in order, and the size counted is the file's.
TEST_F(AviWriterTest, TheIndexGrowsByBlocksAndReachesTheFileWhole) {
  avi::AviWriter w;
  ASSERT_EQ(w.create(path("many.avi")), 0);
  ASSERT_EQ(w.add_stream(video_header(), avi::bitmap_info_header(320, 240, 24, avi::fourcc("H264"), 1), true), 0);
  EXPECT_EQ(w.index_bytes(), 0u);
  constexpr std::size_t kChunks = 2 * avi::kIndexBlockEntries + 7;
  std::size_t blocks_seen = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    const Bytes chunk(1 + i % 5, static_cast<std::uint8_t>(i));
    ASSERT_EQ(w.write(0, chunk, i % 10 == 0 ? avi::kKeyFrameFlag : 0), 0);
    const std::size_t blocks = i / avi::kIndexBlockEntries + 1;
    if (blocks != blocks_seen) {
      EXPECT_GE(w.index_bytes(), blocks * avi::kIndexBlockEntries * avi::kIndexEntrySize) << i;
      EXPECT_LT(w.index_bytes(), (blocks + 1) * avi::kIndexBlockEntries * avi::kIndexEntrySize) << i;
      blocks_seen = blocks;
    }
  }
  const std::uint64_t counted = w.finished_size();
  ASSERT_EQ(w.close(), 0);
  EXPECT_EQ(w.index_bytes(), 0u);
  const Bytes b = read_file(path("many.avi"));
  EXPECT_EQ(b.size(), counted);
  const auto top = walk(b, 12, b.size());
  ASSERT_EQ(top.size(), 4u);
  ASSERT_EQ(top[3].id, "idx1");
  ASSERT_EQ(top[3].size, kChunks * avi::kIndexEntrySize);
  const auto movi = walk(b, top[2].at + 12, top[2].at + 8 + top[2].size);
  ASSERT_EQ(movi.size(), kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    const std::size_t e = top[3].at + 8 + avi::kIndexEntrySize * i;
    ASSERT_EQ(u32(b, e + 4), i % 10 == 0 ? avi::kKeyFrameFlag : 0u) << i;
    ASSERT_EQ(u32(b, e + 8), movi[i].at - (top[2].at + 8)) << i;
    ASSERT_EQ(u32(b, e + 12), 1 + i % 5) << i;
    ASSERT_EQ(b[movi[i].at + 8], static_cast<std::uint8_t>(i)) << i;
  }
}

}  // namespace
