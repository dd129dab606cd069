// Snapshot writers: the BMP layout byte for byte, the file kinds by name, JPEG bytes, writes
// that fail, and the requests a video step serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/bytes.h"
#include "snapshot/requests.h"
#include "snapshot/snapshot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace snapshot;
using media::bytes::get_le16;
using media::bytes::get_le32;

// A picture whose every byte says where it is: pixel (x, y) holds B = x, G = y, R = 200.
Bytes picture(int width, int height) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.insert(out.end(), {std::uint8_t(x), std::uint8_t(y), 200});
  return out;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/snapshot_test_XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(SnapshotBmp, LayoutRowsAndPadding) {
  struct Case {
    int width, height;
    std::size_t file_size, row_size;
  };
  // 3 pixels: 9 bytes padded to 12; 4 pixels: 12 bytes, no padding.
  for (const Case c : {Case{3, 2, 78, 12}, Case{4, 3, 54 + 36, 12}, Case{1, 1, 58, 4}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Bytes pic = picture(c.width, c.height);
    const Bytes bmp = bmp_bytes(pic.data(), c.width, c.height);
    ASSERT_EQ(bmp.size(), c.file_size);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(get_le32(&bmp[2]), c.file_size);
    EXPECT_EQ(get_le32(&bmp[6]), 0u);
    EXPECT_EQ(get_le32(&bmp[10]), 54u);
    EXPECT_EQ(get_le32(&bmp[14]), 40u);
    EXPECT_EQ(get_le32(&bmp[18]), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(get_le32(&bmp[22]), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(get_le16(&bmp[26]), 1);
    EXPECT_EQ(get_le16(&bmp[28]), 24);
    EXPECT_EQ(get_le32(&bmp[30]), 0u);
    EXPECT_EQ(get_le32(&bmp[34]), c.row_size * c.height);
    EXPECT_EQ(get_le32(&bmp[38]), 3780u);
    EXPECT_EQ(get_le32(&bmp[42]), 3780u);
    EXPECT_EQ(get_le32(&bmp[46]), 0u);
    EXPECT_EQ(get_le32(&bmp[50]), 0u);
    for (int row = 0; row < c.height; ++row) {
      // The first stored row is the picture's bottom row; the padding is zero.
      const std::uint8_t* stored = &bmp[54 + row * c.row_size];
      const std::uint8_t* source = &pic[(c.height - 1 - row) * c.width * 3];
      EXPECT_TRUE(std::equal(source, source + c.width * 3, stored)) << "row " << row;
      for (std::size_t i = c.width * 3; i < c.row_size; ++i) EXPECT_EQ(stored[i], 0) << "padding of row " << row;
    }
  }
}

TEST(SnapshotPaths, KindsByTheFileNameOnly) {
  const struct {
    const char* path;
    Kind kind;
    const char* base;
  } cases[] = {
      {"/tmp/a.bmp", Kind::kBmp, "/tmp/a"},
      {"/tmp/a.jpg", Kind::kJpeg, "/tmp/a"},
      {"/tmp/a.jpg.bmp", Kind::kBmp, "/tmp/a.jpg"},
      {"/tmp/a.bmp.jpg", Kind::kBmp, "/tmp/a"},  // ".bmp" is looked for first
      {"/tmp/a.png", Kind::kNone, ""},
      {"/tmp/shots.bmp/a.jpg", Kind::kJpeg, "/tmp/shots.bmp/a"},
      {"/tmp/shots.jpg/a.png", Kind::kNone, ""},
      {"a.JPG", Kind::kNone, ""},
      {"", Kind::kNone, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(c.path), c.kind) << c.path;
    if (c.kind != Kind::kNone) {
      EXPECT_EQ(base_of(c.path), c.base) << c.path;
    }
  }
}

TEST(SnapshotJpeg, FileAndMemoryFormsAgree) {
  TempDir dir;
  const Bytes pic = picture(64, 48);
  Bytes mem;
  ASSERT_EQ(Snapshot_SaveToMemJPG(mem, pic.data(), 64, 48), 0);
  ASSERT_GT(mem.size(), 4u);
  EXPECT_EQ(mem[0], 0xFF);
  EXPECT_EQ(mem[1], 0xD8);  // SOI
  EXPECT_EQ(mem[mem.size() - 2], 0xFF);
  EXPECT_EQ(mem[mem.size() - 1], 0xD9);  // EOI
  ASSERT_EQ(Snapshot_SaveToFileJPG((dir / "a.jpg").c_str(), pic.data(), 64, 48), 0);
  EXPECT_EQ(read_file(dir / "a.jpg"), mem);
  // A picture libjpeg cannot take is an error of that snapshot only.
  EXPECT_EQ(Snapshot_SaveToMemJPG(mem, pic.data(), 0, 48), -1);
  EXPECT_TRUE(mem.empty());
}

TEST(SnapshotFiles, WritesThatFailAnswerMinusOne) {
  TempDir dir;
  const Bytes pic = picture(320, 240);
  // A name linked to the kernel's full device: created, but no byte can be written.
  const std::string full = dir / "full.jpg";
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  EXPECT_EQ(Snapshot_SaveToFileJPG(full.c_str(), pic.data(), 320, 240), -1);
  EXPECT_EQ(Snapshot_SaveToFileBMP(full.c_str(), pic.data(), 320, 240), -1);
  // A folder that does not exist: the file cannot be created.
  EXPECT_EQ(Snapshot_SaveToFileJPG((dir / "none/a.jpg").c_str(), pic.data(), 320, 240), -1);
  EXPECT_EQ(Snapshot_SaveToFileBMP((dir / "none/a.bmp").c_str(), pic.data(), 320, 240), -1);
  ASSERT_EQ(Snapshot_SaveToFileBMP((dir / "a.bmp").c_str(), pic.data(), 320, 240), 0);
  EXPECT_EQ(read_file(dir / "a.bmp"), bmp_bytes(pic.data(), 320, 240));
}

TEST(SnapshotRequests, MemoryRequestServedTimedOutBusyAndClosed) {
  using std::chrono::milliseconds;
  const Bytes pic = picture(32, 16);
  Requests req;
  EXPECT_FALSE(req.pending());

  // Served by the next picture; a buffer one byte short is an overflow.
  for (int spare : {0, -1}) {
    ASSERT_EQ(req.mark_memory(), 0);
    EXPECT_EQ(req.mark_memory(), 1) << "a second memory snapshot while one is pending";
    EXPECT_TRUE(req.pending());
    Bytes expect;
    ASSERT_EQ(Snapshot_SaveToMemJPG(expect, pic.data(), 32, 16), 0);
    std::thread video([&] {
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_FALSE(req.serve(pic.data(), 32, 16).has_value());
    });
    Bytes buf(4096, 0);
    int len = static_cast<int>(expect.size()) + spare;
    int w = 0, h = 0;
    const int r = req.wait_memory(buf.data(), &len, &w, &h, milliseconds(30000));  // guards a hang only
    video.join();
    if (spare == 0) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), expect);
      EXPECT_EQ(w, 32);
      EXPECT_EQ(h, 16);
    } else {
      EXPECT_EQ(r, -8);
    }
    EXPECT_FALSE(req.pending());
  }

  // No picture: -10 after the limit, and the mark is cleared.
  ASSERT_EQ(req.mark_memory(), 0);
  Bytes buf(16);
  int len = 16;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(req.wait_memory(buf.data(), &len, nullptr, nullptr, milliseconds(200)), -10);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(200));
  EXPECT_FALSE(req.pending());

  // Closing wakes the waiter at once and waits for it.
  ASSERT_EQ(req.mark_memory(), 0);
  int answer = 0;
  std::thread waiter([&] { answer = req.wait_memory(buf.data(), &len, nullptr, nullptr, milliseconds(60000)); });
  std::this_thread::sleep_for(milliseconds(50));
  const auto t1 = std::chrono::steady_clock::now();
  req.begin_close();
  req.wait_closed();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, milliseconds(10000));  // the waiter's own limit is a minute
  waiter.join();
  EXPECT_EQ(answer, -10);
  EXPECT_EQ(req.mark_memory(), -10);
}

TEST(SnapshotRequests, FileRequestWrittenOnceWithTheLatestPath) {
  TempDir dir;
  const Bytes pic = picture(8, 8);
  Requests req;
  req.request_file(dir / "first.jpg", Kind::kJpeg);
  req.request_file(dir / "second.bmp", Kind::kBmp);
  ASSERT_TRUE(req.pending());
  EXPECT_EQ(req.serve(pic.data(), 8, 8), dir / "second.bmp");
  EXPECT_FALSE(req.pending());
  EXPECT_FALSE(req.serve(pic.data(), 8, 8).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "first.jpg"));
  EXPECT_EQ(read_file(dir / "second.bmp"), bmp_bytes(pic.data(), 8, 8));
}

}  // namespace
