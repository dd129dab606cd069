// The I420 bridge: the queued three-record path and its YuvFrameHeader, the callback path,
// and the render library behind it decoding the shared H.265 clip as FFmpeg does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "belmar/belmar.h"
#include "gwi420/wbt2yuv.h"
#include "gwi420/yuv_frame_header.h"
#include "media_fixture.h"

namespace {

using gw::WBT2YUVImpl;
using rendertest::Bytes;
using namespace std::chrono_literals;

// A picture whose bytes tell it apart: every byte is `tag`.
Bytes picture(int width, int height, std::uint8_t tag) {
  return Bytes(static_cast<std::size_t>(width) * height * 3 / 2, tag);
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Belmar_Startup(nullptr), 0);
    ASSERT_EQ(WBT2YUVImpl::open(bridge_), 0);
  }
  void TearDown() override {
    bridge_.reset();
    Belmar_Cleanup();
  }
  void put(const Bytes& pic, int width, int height) {
    bridge_->put_picture(width, height, pic.data(), static_cast<int>(pic.size()));
  }
  // Reads one message; empty when read does not answer 0.
  Bytes read() {
    Bytes buf(8 << 20);
    int len = static_cast<int>(buf.size());
    if (bridge_->read(buf.data(), len) != 0) return {};
    buf.resize(static_cast<std::size_t>(len));
    return buf;
  }
  std::unique_ptr<WBT2YUVImpl> bridge_;
};

TEST(YuvFrameHeaderTest, FieldsLittleEndianAfterTheTag) {
  std::uint8_t out[12];
  gw::YuvFrameHeader head;
  head.width = 704;
  head.height = 576;
  head.length = 608256;
  gw::write_yuv_frame_header(out, head);
  const std::uint8_t want[12] = {0x23, 0x23, 0x23, 0x32, 0xC0, 0x02, 0x40, 0x02, 0x00, 0x48, 0x09, 0x00};
  EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
}

TEST_F(BridgeTest, QueuedPictureReadsBehindItsHeader) {
  Bytes empty(16);
  int len = static_cast<int>(empty.size());
  EXPECT_EQ(bridge_->read(empty.data(), len), 1) << "nothing queued";

  const Bytes pic = picture(704, 576, 0x5A);
  ASSERT_EQ(pic.size(), 608256u);
  put(pic, 704, 576);
  len = 100;
  EXPECT_EQ(bridge_->read(empty.data(), len), -2);
  EXPECT_EQ(len, 608256 + 12) << "the length the reader needs";
  EXPECT_EQ(bridge_->ready_count(), 1u) << "a read that does not fit leaves the picture queued";

  const Bytes msg = read();
  ASSERT_EQ(msg.size(), 608268u);
  const std::uint8_t head[12] = {0x23, 0x23, 0x23, 0x32, 0xC0, 0x02, 0x40, 0x02, 0x00, 0x48, 0x09, 0x00};
  EXPECT_EQ(0, std::memcmp(msg.data(), head, 12));
  EXPECT_TRUE(std::equal(pic.begin(), pic.end(), msg.begin() + 12));
  EXPECT_EQ(bridge_->free_count(), 3u);
  EXPECT_EQ(bridge_->ready_count(), 0u);
}

TEST_F(BridgeTest, RecordsGrowForLargerPicturesAndTheOldestReadyGivesWay) {
  // Larger than the records' 1920x1080: the record grows; a smaller one after it fits.
  const Bytes big = picture(2560, 1440, 1);
  const Bytes small = picture(320, 240, 2);
  put(big, 2560, 1440);
  put(small, 320, 240);
  Bytes msg = read();
  ASSERT_EQ(msg.size(), big.size() + 12);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), msg.begin() + 12));
  msg = read();
  ASSERT_EQ(msg.size(), small.size() + 12);
  EXPECT_EQ(msg[4] | (msg[5] << 8), 320);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), msg.begin() + 12));

  // Nobody reads: the fourth picture takes the oldest ready record.
  for (std::uint8_t tag = 10; tag < 14; ++tag) put(picture(64, 48, tag), 64, 48);
  EXPECT_EQ(bridge_->ready_count(), 3u);
  EXPECT_EQ(bridge_->free_count(), 0u);
  for (std::uint8_t tag = 11; tag < 14; ++tag) {
    msg = read();
    ASSERT_EQ(msg.size(), 64u * 48 * 3 / 2 + 12);
    EXPECT_EQ(msg[12], tag);
  }
  EXPECT_TRUE(read().empty());
}

struct Counter {
  static void on_picture(void* user, int width, int height, const std::uint8_t* data, int length) {
    auto* self = static_cast<Counter*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->pictures.emplace_back(data, data + length);
    self->sizes.emplace_back(width, height);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pictures.size();
  }
  std::mutex mutex;
  std::vector<Bytes> pictures;
  std::vector<std::pair<int, int>> sizes;
};

TEST_F(BridgeTest, WithTheCallbackSetTheQueuesNeverChange) {
  Counter c;
  bridge_->set_picture_callback(&Counter::on_picture, &c);
  for (int i = 0; i < 5; ++i) put(picture(704, 576, static_cast<std::uint8_t>(i)), 704, 576);
  EXPECT_EQ(c.count(), 5u);
  EXPECT_EQ(bridge_->free_count(), 3u);
  EXPECT_EQ(bridge_->ready_count(), 0u);
  EXPECT_EQ(c.sizes[4], std::make_pair(704, 576));
}

// A 6 x 4 picture in planes padded as a decoder leaves them (strides 8 and 5, padding
// 0xEE); each byte of the picture tells its plane, row and column.
struct PaddedPicture {
  Bytes y = Bytes(8 * 4, 0xEE), u = Bytes(5 * 2, 0xEE), v = Bytes(5 * 2, 0xEE);
  Bytes packed;
  gw::I420Planes planes;
  PaddedPicture() {
    const auto fill = [&](Bytes& plane, int stride, int w, int h, int base) {
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
          packed.push_back(plane[r * stride + c] = static_cast<std::uint8_t>(base + 10 * r + c));
    };
    fill(y, 8, 6, 4, 0);
    fill(u, 5, 3, 2, 100);
    fill(v, 5, 3, 2, 200);
    planes.y = y.data();
    planes.u = u.data();
    planes.v = v.data();
    planes.y_stride = 8;
    planes.uv_stride = 5;
  }
};

TEST_F(BridgeTest, PaddedPlanesArePackedForTheRecordsOrThePictureCallback) {
  const PaddedPicture p;
  ASSERT_EQ(p.packed.size(), 36u);
  bridge_->put_planes(6, 4, p.planes, 35);
  EXPECT_EQ(bridge_->ready_count(), 0u) << "a length other than the packed size is refused";
  bridge_->put_planes(6, 4, p.planes, 36);
  const Bytes msg = read();
  ASSERT_EQ(msg.size(), 48u);
  EXPECT_EQ(msg[8], 36);
  EXPECT_EQ(Bytes(msg.begin() + 12, msg.end()), p.packed);

  Counter c;
  bridge_->set_picture_callback(&Counter::on_picture, &c);
  bridge_->put_planes(6, 4, p.planes, 36);
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.pictures[0], p.packed);
  EXPECT_EQ(bridge_->ready_count(), 0u);
}

// The shared 2 s H.265 clip pumped as a live camera sends it (every 40 ms): every picture
// equals FFmpeg's decode, the first before its pump returns, and none comes after close.
TEST_F(BridgeTest, LiveH265ClipDecodesAsFfmpegDoesAndCloseEndsThePictures) {
  const rendertest::Clip clip = rendertest::make_clip({});
  ASSERT_EQ(clip.frames.size(), 50u);
  Counter c;
  bridge_->set_picture_callback(&Counter::on_picture, &c);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 30; ++i) {
    std::this_thread::sleep_until(start + 40ms * i);
    const Bytes& f = clip.frames[i];
    EXPECT_EQ(bridge_->pump(f.data(), static_cast<int>(f.size())), 0);
    if (i == 0) {
      EXPECT_EQ(c.count(), 1u) << "the first picture comes inside the pump";
    }
  }
  // The library plays out at the clip's pace; a loaded machine may lag behind the pumps, so
  // wait for the pictures (25 of 30) rather than expect them in a fixed time. Closed while
  // the library still holds the last ones.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c.count() < 25 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  bridge_->close();
  const std::size_t at_close = c.count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.count(), at_close) << "no picture after close";
  EXPECT_GE(at_close, 25u);
  for (std::size_t i = 0; i < at_close; ++i) {
    ASSERT_EQ(c.sizes[i], std::make_pair(320, 240)) << i;
    ASSERT_EQ(c.pictures[i], clip.pictures[i]) << "picture " << i << " differs from FFmpeg's";
  }
  // Pumping a closed bridge does nothing.
  EXPECT_EQ(bridge_->pump(clip.frames[30].data(), static_cast<int>(clip.frames[30].size())), 0);
  EXPECT_EQ(c.count(), at_close);
}

TEST(BridgeOpenTest, WithoutTheRenderLibraryOpenFailsAndTheBridgeIsStillHandedOut) {
  std::unique_ptr<WBT2YUVImpl> bridge;
  testing::internal::CaptureStdout();
  const int ret = WBT2YUVImpl::open(bridge);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(ret, 0);
  ASSERT_NE(bridge, nullptr);
  EXPECT_NE(out.find("WBT2YUVImpl::open..Belmar_Open failed! ret=" + std::to_string(ret)), std::string::npos) << out;
  const Bytes f(100, 0);
  EXPECT_EQ(bridge->pump(f.data(), 100), 0);
  bridge->close();
}

}  // namespace
