// Memory snapshots through libBelmar.so: served by the next picture, the 5-s wait when
// none comes, and Belmar_Close during a wait.
#include "belmar_fixture.h"

namespace {

using belmartest::BelmarTest;
using belmartest::Bytes;
using belmartest::Clock;
using std::chrono::milliseconds;

TEST_F(BelmarTest, SnapshotMemGetsTheNextPictureAsJpeg) {
  rendertest::ClipSpec s;
  s.codec = "h264";
  s.seconds = 1;
  const rendertest::Clip clip = rendertest::make_clip(s);
  ASSERT_EQ(clip.frames.size(), 25u);
  hBelmar h = open();
  Belmar_SetPlayMode(h, 0);
  ASSERT_EQ(pump(clip.frames[0]), 0);  // decoded before any request: not the snapshot's
  std::thread pumper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    for (std::size_t i = 1; i < clip.frames.size(); ++i)
      while (pump(clip.frames[i]) == 1) std::this_thread::sleep_for(milliseconds(1));
  });
  Bytes jpeg(320 * 240 * 3);
  int len = static_cast<int>(jpeg.size());
  int w = 0;
  int hh = 0;
  const int r = Belmar_SnapshotMem(h, jpeg.data(), &len, 0, &w, &hh);
  // The next one, into a buffer too small.
  Bytes tiny(100);
  int tiny_len = 100;
  const int r_small = Belmar_SnapshotMem(h, tiny.data(), &tiny_len, 0, nullptr, nullptr);
  pumper.join();
  ASSERT_EQ(r, 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(hh, 240);
  ASSERT_GT(len, 1000);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[len - 2], 0xFF);
  EXPECT_EQ(jpeg[len - 1], 0xD9);
  EXPECT_EQ(r_small, -8);
}

TEST_F(BelmarTest, SnapshotMemWithoutPicturesAnswersAfterFiveSeconds) {
  hBelmar h = open();
  Bytes buf(1000);
  int len = 1000;
  const auto t0 = Clock::now();
  EXPECT_EQ(Belmar_SnapshotMem(h, buf.data(), &len, 0, nullptr, nullptr), -10);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(5000));
  // A loaded machine may wake the caller late, but not by a whole extra time-out.
  EXPECT_LT(waited, milliseconds(9500));
  EXPECT_EQ(len, 1000);

  // Another caller may ask again at once: the mark was cleared.
  std::atomic<int> second{99};
  std::thread t([&] {
    int l = 1000;
    second = Belmar_SnapshotMem(h, buf.data(), &l, 0, nullptr, nullptr);
  });
  std::this_thread::sleep_for(milliseconds(200));
  int l = 1000;
  EXPECT_EQ(Belmar_SnapshotMem(h, buf.data(), &l, 0, nullptr, nullptr), 1) << "busy while the first waits";
  // Closing wakes the waiter, which answers -10, and returns promptly.
  const auto t1 = Clock::now();
  Belmar_Close(h);
  h_ = nullptr;
  EXPECT_LT(Clock::now() - t1, milliseconds(3000));  // the waiter's own time-out is 5 s
  t.join();
  EXPECT_EQ(second.load(), -10);
}

}  // namespace
