// Video through libBelmar.so: pictures against FFmpeg's decode of the same clips, the pump's
// limits, the pacing by speed, turned pictures, size changes and closing.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "belmar_fixture.h"
#include "media/bytes.h"
#include "media/video_frame.h"
#include "yuv/yuv420_rgb24.h"

namespace {

using belmartest::BelmarTest;
using belmartest::Bytes;
using belmartest::Clock;
using belmartest::Delivered;
using belmartest::first_mismatch;
using belmartest::Pictures;
using rendertest::Clip;
using rendertest::ClipSpec;
using std::chrono::milliseconds;

ClipSpec spec(const char* codec, double seconds, int width = 320, int height = 240) {
  ClipSpec s;
  s.codec = codec;
  s.seconds = seconds;
  s.width = width;
  s.height = height;
  return s;
}

ClipSpec with_head(ClipSpec s, int head_width, int head_height, int codec_value = 0) {
  s.head_width = head_width;
  s.head_height = head_height;
  s.codec_value = codec_value;
  return s;
}

// A video frame whose payload no decoder is asked for (codec 9 is no video codec).
Bytes undecodable_frame(std::uint32_t ts, std::size_t payload) {
  Bytes out(media::kVideoHeadTotal + payload, 0x11);
  media::VideoFrameHead head;
  head.width = 320;
  head.height = 240;
  head.codec = 9;
  const Bytes body(payload, 0x11);
  EXPECT_GT(media::write_video_frame(out, {0, ts, 1}, head, body), 0);
  return out;
}

// Pumps every frame, again after each refusal.
void pump_all(hBelmar h, const std::vector<Bytes>& frames) {
  for (const Bytes& f : frames) {
    int r;
    while ((r = Belmar_PumpVideoFrame(h, f.data(), static_cast<int>(f.size()))) == 1)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(r, 0);
  }
}

// The gateway's bridge: its open sequence, the frames pumped as they arrive from a live
// camera (every 40 ms), then its close sequence. The measured frame rate is judged against
// the pictures this run delivered, not against the machine's speed: its first second starts
// at the open and ends once more than 1000 ms have passed, between the last read that found
// no rate yet and the first that found one.
TEST_F(BelmarTest, GatewaySequenceOnALiveH265Clip) {
  const Clip clip = rendertest::make_clip({});
  ASSERT_EQ(clip.frames.size(), 50u);
  Pictures pics;
  const auto opened = Clock::now();
  hBelmar h = open();
  ASSERT_NE(h, nullptr);
  Belmar_SetPlayMode(h, 1);
  Belmar_SetBufferTime(h, 100);
  EXPECT_EQ(Belmar_EnableHA(h, 1), 0);
  Belmar_SetFixAspectRatio(h, 0);
  Belmar_SetAutoFixAspectRatio(h, 1);
  EXPECT_EQ(Belmar_SetDDraw(h, 1), 0);
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  Belmar_StartVideo(h);
  Belmar_SetSpeed(h, 0);
  Belmar_Refresh(h);

  int fps = 0;
  Clock::time_point none_yet = opened, measured;
  const auto read_rate = [&] {
    if (fps != 0) return;
    const auto before = Clock::now();
    fps = Belmar_GetFrameRateReal(h);
    if (fps == 0)
      none_yet = before;
    else
      measured = Clock::now();
  };
  const auto start = Clock::now();
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    std::this_thread::sleep_until(start + milliseconds(40 * i));
    ASSERT_EQ(pump(clip.frames[i]), 0) << i;
    if (i == 0) {
      EXPECT_EQ(pics.count(), 1u) << "the first picture comes before the pump returns";
    }
    read_rate();
  }
  for (const auto guard = Clock::now() + belmartest::kHangGuard; fps == 0 && Clock::now() < guard;) {
    std::this_thread::sleep_for(milliseconds(5));
    read_rate();
  }
  const std::vector<Delivered> got = pics.wait(50);
  Belmar_Refresh(h);
  Belmar_StopVideo(h);
  Belmar_Close(h);
  h_ = nullptr;

  ASSERT_EQ(got.size(), 50u);
  for (const Delivered& d : got) {
    ASSERT_EQ(d.type, BELMAR_VIDEO_I420);
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 240);
  }
  EXPECT_EQ(first_mismatch(got, clip.pictures), -1) << "pictures byte for byte as FFmpeg decodes them";
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_NE(got[1].thread, std::this_thread::get_id()) << "later pictures come on the timer slot's worker";

  const auto delivered_by = [&](Clock::time_point t) {
    return static_cast<int>(std::count_if(got.begin(), got.end(), [&](const Delivered& d) { return d.at <= t; }));
  };
  ASSERT_GT(fps, 0) << "a frame rate is measured";
  // Every picture delivered before the second ended was counted in it; after the first read
  // that found the rate, at most the one whose step had begun. A second measurement needs a
  // second more, so a rate read within a second of the last read without one is the first
  // second's count alone.
  EXPECT_LE(fps, delivered_by(measured) + 1) << "more pictures than were delivered by the read";
  const auto second_ended_after = std::max(none_yet, opened + milliseconds(1000));
  if (measured - none_yet < milliseconds(1000)) {
    EXPECT_GE(fps, delivered_by(second_ended_after)) << "fewer pictures than were delivered in the first second";
  }
}

// The first picture of an instance, pumped on a thread of its own, whose delivery waits
// until release(): video steps run one at a time, so while it waits no frame leaves the
// queue, however long the pumps that follow take.
class HeldFirstPicture {
 public:
  HeldFirstPicture(hBelmar h, Bytes frame) : frame_(std::move(frame)) {
    Belmar_SetVideoCallBack(h, &HeldFirstPicture::callback, this, BELMAR_VIDEO_I420);
    pumper_ = std::thread([this, h] {
      result_ = Belmar_PumpVideoFrame(h, frame_.data(), static_cast<int>(frame_.size()));
    });
  }
  ~HeldFirstPicture() { release(); }
  HeldFirstPicture(const HeldFirstPicture&) = delete;
  HeldFirstPicture& operator=(const HeldFirstPicture&) = delete;

  // Whether the first picture has reached the callback (a hang guard).
  bool wait_held() {
    std::unique_lock<std::mutex> lk(lock_);
    return changed_.wait_for(lk, belmartest::kHangGuard, [&] { return held_; });
  }
  // Lets the picture go and waits for its pump; the pump's result.
  int release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      released_ = true;
    }
    changed_.notify_all();
    if (pumper_.joinable()) pumper_.join();
    return result_;
  }

 private:
  static void callback(void* user, int, int, const unsigned char*, int, int) {
    auto* self = static_cast<HeldFirstPicture*>(user);
    std::unique_lock<std::mutex> lk(self->lock_);
    self->held_ = true;
    self->changed_.notify_all();
    self->changed_.wait(lk, [&] { return self->released_; });
  }

  const Bytes frame_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int result_ = -100;
  std::thread pumper_;
};

// Whether anything has been played after the first frame (stamped 0).
bool only_first_played(hBelmar h) {
  std::uint32_t ts = 1;
  return Belmar_GetLatestPlayVideoTimeStamp(h, &ts) == 0 && ts == 0;
}

// The pacing timer would take a queued frame within a second (its longest wait); the held
// first picture keeps every frame in the queue while the limits are reached.
TEST_F(BelmarTest, QueueLimitsOfTheTwoPlayModes) {
  const Clip clip = rendertest::make_clip(spec("h264", 0.2));
  ASSERT_FALSE(clip.frames.empty());
  {
    hBelmar h = open();
    Belmar_SetPlayMode(h, 0);
    HeldFirstPicture first(h, clip.frames[0]);  // played at once
    ASSERT_TRUE(first.wait_held());
    std::vector<int> got;
    for (std::uint32_t i = 1; i <= 4; ++i) got.push_back(pump(undecodable_frame(i * 10000, 100)));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 1})) << "playback mode refuses the fourth queued frame";
    EXPECT_EQ(Belmar_GetVideoListLen(h), 3);
    EXPECT_TRUE(only_first_played(h));
    EXPECT_EQ(first.release(), 0);
    Belmar_Close(h);
    h_ = nullptr;
  }

  // Real time: refused once more than 0xA00000 bytes wait.
  const std::size_t payload = 1 << 20;
  hBelmar h = open();
  HeldFirstPicture first(h, clip.frames[0]);
  ASSERT_TRUE(first.wait_held());
  int queued = 0;
  while (pump(undecodable_frame((queued + 1) * 10000, payload)) == 0 && queued < 20) ++queued;
  EXPECT_EQ(queued, 10);
  EXPECT_EQ(Belmar_GetVideoBufferBytes(h, nullptr), static_cast<int>(10 * (payload + 40)));
  EXPECT_TRUE(only_first_played(h));
  EXPECT_EQ(first.release(), 0);
}

// Mean interval between pictures 3 to 19 in playback mode at a speed exponent.
double mean_interval(const std::vector<Bytes>& frames, int speed) {
  Pictures pics;
  hBelmar h = nullptr;
  EXPECT_EQ(Belmar_Open(&h), 0);
  Belmar_SetPlayMode(h, 0);
  Belmar_SetSpeed(h, speed);
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  pump_all(h, frames);
  const std::vector<Delivered> got = pics.wait(frames.size());
  Belmar_Close(h);
  EXPECT_EQ(got.size(), frames.size());
  if (got.size() < 20) return 0;
  const auto span = std::chrono::duration<double, std::milli>(got[19].at - got[3].at).count();
  return span / 16;
}

TEST_F(BelmarTest, SpeedScalesTheIntervals) {
  Clip clip = rendertest::make_clip(spec("h264", 0.8));
  ASSERT_EQ(clip.frames.size(), 20u);
  const double slow = mean_interval(clip.frames, -1);
  const double normal = mean_interval(clip.frames, 0);
  const double fast = mean_interval(clip.frames, 1);
  std::printf("mean interval at speed -1: %.1f ms, 0: %.1f ms, +1: %.1f ms (timestamps 40 ms apart)\n", slow, normal,
              fast);
  EXPECT_GT(slow / normal, 1.5);
  EXPECT_LT(slow / normal, 2.7);
  EXPECT_GT(normal / fast, 1.5);
  EXPECT_LT(normal / fast, 2.7);
  EXPECT_GT(slow, 60);
}

TEST_F(BelmarTest, FlaggedPictureIsTurnedAndTheNextIsExact) {
  ClipSpec s = spec("h265", 2);
  s.codec_value = 7;
  s.turn = {5};
  const Clip clip = rendertest::make_clip(s);
  ASSERT_EQ(clip.frames.size(), 50u);
  Pictures pics;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  pump_all(h, clip.frames);
  const std::vector<Delivered> got = pics.wait(50);
  ASSERT_EQ(got.size(), 50u);
  std::vector<Bytes> want = clip.pictures;
  want[5] = clip.turned[5];
  EXPECT_EQ(first_mismatch(got, want), -1) << "picture 5 as FFmpeg's hflip,vflip; the others untouched";
}

TEST_F(BelmarTest, PictureSizeChangesReallocateTheCopies) {
  // 100 x 200 then 50 x 400 (the same product, more room needed), then larger and
  // smaller, and another codec.
  const ClipSpec specs[] = {
      spec("h264", 0.4, 100, 200),
      spec("h264", 0.4, 50, 400),
      spec("h265", 0.4, 320, 240),
      spec("h264", 0.4, 64, 48),
  };
  std::vector<Bytes> frames;
  std::vector<Bytes> want;
  std::vector<std::pair<int, int>> sizes;
  for (const ClipSpec& s : specs) {
    const Clip c = rendertest::make_clip(s);
    ASSERT_EQ(c.frames.size(), 10u);
    frames.insert(frames.end(), c.frames.begin(), c.frames.end());
    want.insert(want.end(), c.pictures.begin(), c.pictures.end());
    sizes.insert(sizes.end(), 10, {s.width, s.height});
  }
  Pictures pics;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
  pump_all(h, frames);
  const std::vector<Delivered> got = pics.wait(frames.size());
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(std::make_pair(got[i].width, got[i].height), sizes[i]) << i;
  EXPECT_EQ(first_mismatch(got, want), -1);
}

// The planes a caller packs itself: the decoder's own, or the kept copy for a turned
// picture; either way the bytes of the type-2 pictures, across a change of size and codec.
TEST_F(BelmarTest, PlanesCallbackPacksToTheSamePictures) {
  ClipSpec first = spec("h265", 0.8);
  first.turn = {5};
  const Clip a = rendertest::make_clip(first);
  const Clip b = rendertest::make_clip(spec("h264", 0.4, 100, 200));
  std::vector<Bytes> frames = a.frames;
  std::vector<Bytes> want = a.pictures;
  want[5] = a.turned[5];
  for (std::size_t i = 0; i < b.frames.size(); ++i) {
    Bytes f = b.frames[i];
    media::bytes::put_le32(f.data() + 4, static_cast<std::uint32_t>(40 * frames.size()));
    frames.push_back(std::move(f));
    want.push_back(b.pictures[i]);
  }
  Pictures pics;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &Pictures::planes_callback, &pics, BELMAR_VIDEO_I420_PLANES);
  pump_all(h, frames);
  const std::vector<Delivered> got = pics.wait(frames.size());
  ASSERT_EQ(got.size(), frames.size());
  for (const Delivered& d : got) ASSERT_EQ(d.type, BELMAR_VIDEO_I420_PLANES);
  EXPECT_EQ(got.front().width, 320);
  EXPECT_EQ(got.back().height, 200);
  EXPECT_EQ(first_mismatch(got, want), -1) << "picture 5 turned, every picture packed as type 2 gives it";
}

// A planes callback may hold the decoder's picture instead of packing it during the call:
// the held planes keep their bytes while the decoder makes the next pictures and after
// Belmar_Close, until released (on another thread). A turned picture comes from the kept
// copy, which cannot be held: its hold gives none and the call's planes are packed.
struct HeldPictures {
  struct Held {
    int width, height;
    BelmarI420Planes planes;
    void* ref;
    Bytes packed;  // when no hold was given
  };
  static Bytes pack(const BelmarI420Planes& p, int width, int height) {
    Bytes packed;
    const auto rows = [&](const unsigned char* plane, int stride, int w, int h) {
      for (int r = 0; r < h; ++r) packed.insert(packed.end(), plane + r * stride, plane + r * stride + w);
    };
    rows(p.y, p.yStride, width, height);
    rows(p.u, p.uvStride, width / 2, height / 2);
    rows(p.v, p.uvStride, width / 2, height / 2);
    return packed;
  }
  static void callback(void* user, int width, int height, const unsigned char* data, int, int) {
    const auto* p = reinterpret_cast<const BelmarI420Planes*>(data);
    Held held{width, height, *p, p->hold ? p->hold(p) : nullptr, {}};
    if (!held.ref) held.packed = pack(*p, width, height);
    auto* self = static_cast<HeldPictures*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->list.push_back(std::move(held));
  }
  std::mutex mutex;
  std::vector<Held> list;
};

TEST_F(BelmarTest, HeldPlanesOutliveTheNextPicturesAndTheClose) {
  ClipSpec s = spec("h265", 0.8);
  s.turn = {5};
  const Clip clip = rendertest::make_clip(s);
  std::vector<Bytes> want = clip.pictures;
  want[5] = clip.turned[5];
  HeldPictures held;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &HeldPictures::callback, &held, BELMAR_VIDEO_I420_PLANES);
  pump_all(h, clip.frames);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(held.mutex);
      if (held.list.size() >= clip.frames.size() || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Belmar_Close(h);
  h_ = nullptr;
  ASSERT_EQ(held.list.size(), clip.frames.size());
  std::thread([&] {
    for (std::size_t i = 0; i < held.list.size(); ++i) {
      HeldPictures::Held& p = held.list[i];
      EXPECT_EQ(p.ref == nullptr, i == 5) << "picture " << i;
      const Bytes bytes = p.ref ? HeldPictures::pack(p.planes, p.width, p.height) : p.packed;
      EXPECT_EQ(bytes, want[i]) << "picture " << i;
      if (p.ref) p.planes.release(p.ref);
    }
  }).join();
}

TEST_F(BelmarTest, RgbPicturesOfAnH264ClipWithCodec5) {
  const Clip clip = rendertest::make_clip(with_head(spec("h264", 0.4), 0, 0, 5));
  ASSERT_EQ(clip.frames.size(), 10u);
  std::vector<Bytes> want;
  for (const Bytes& p : clip.pictures) {
    Bytes rgb(320 * 240 * 3);
    Yuv420ToRgb24(p.data(), 320, p.data() + 320 * 240, p.data() + 320 * 240 * 5 / 4, 160, rgb.data(), 320, 240);
    want.push_back(std::move(rgb));
  }
  Pictures pics;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_RGB24);
  pump_all(h, clip.frames);
  const std::vector<Delivered> got = pics.wait(10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].type, BELMAR_VIDEO_RGB24);
  EXPECT_EQ(first_mismatch(got, want), -1);
}

// Pictures delivered for a clip whose heads announce another size or codec.
TEST_F(BelmarTest, PicturesLargerThanTheirHeadsAreDropped) {
  struct Case {
    ClipSpec spec;
    std::size_t pictures;
  };
  const Case cases[] = {
      {with_head(spec("h264", 0.4), 304, 224), 10},  // 16 larger: kept
      {with_head(spec("h264", 0.4), 303, 240), 0},   // 17 wider
      {with_head(spec("h265", 0.4), 320, 223), 0},   // 17 taller
      {with_head(spec("h264", 0.4), 0, 0, 9), 0},    // no video codec
  };
  for (const Case& c : cases) {
    const Clip clip = rendertest::make_clip(c.spec);
    ASSERT_EQ(clip.frames.size(), 10u);
    Pictures pics;
    hBelmar h = nullptr;
    ASSERT_EQ(Belmar_Open(&h), 0);
    Belmar_SetVideoCallBack(h, &Pictures::callback, &pics, BELMAR_VIDEO_I420);
    pump_all(h, clip.frames);
    // Every frame has been played once the last timestamp shows.
    std::uint32_t ts = 0;
    for (int i = 0; i < 2000 && !(Belmar_GetLatestPlayVideoTimeStamp(h, &ts) == 0 && ts == 360); ++i)
      std::this_thread::sleep_for(milliseconds(5));
    Belmar_Close(h);  // waits for the last step
    EXPECT_EQ(ts, 360u);
    EXPECT_EQ(pics.count(), c.pictures) << c.spec.codec << " head " << c.spec.head_width << "x" << c.spec.head_height
                                        << " codec " << c.spec.codec_value;
  }
}

struct SlowPictures {
  std::atomic<int> entered{0};
  std::atomic<bool> in_callback{false};
  std::atomic<int> after_close{0};
  std::atomic<bool> closed{false};
  static void callback(void* user, int, int, const unsigned char*, int, int) {
    auto* self = static_cast<SlowPictures*>(user);
    if (self->closed.load()) self->after_close.fetch_add(1);
    self->in_callback.store(true);
    if (self->entered.fetch_add(1) == 1) std::this_thread::sleep_for(milliseconds(300));
    self->in_callback.store(false);
  }
};

TEST_F(BelmarTest, CloseWaitsForACallbackAndNoneFollows) {
  const Clip clip = rendertest::make_clip(spec("h264", 0.4));
  SlowPictures slow;
  hBelmar h = open();
  Belmar_SetVideoCallBack(h, &SlowPictures::callback, &slow, BELMAR_VIDEO_I420);
  pump_all(h, clip.frames);
  for (const auto end = Clock::now() + belmartest::kHangGuard; slow.entered.load() < 2 && Clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_GE(slow.entered.load(), 2);
  Belmar_Close(h);
  h_ = nullptr;
  EXPECT_FALSE(slow.in_callback.load()) << "Close returned while a callback ran";
  slow.closed.store(true);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slow.after_close.load(), 0);
}

}  // namespace
