// The I420 road of a live H.265 play: its bridge opens with the play (or the play fails),
// each picture is queued behind its YuvFrameHeader under the live queue limit, frames pumped
// into the play come back as FFmpeg's pictures, and none arrives once the play is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "belmar/belmar.h"
#include "media_fixture.h"
#include "play/play_video.h"
#include "play_fixture.h"

namespace {

using namespace std::chrono_literals;
using gw::Play_RealTime;
using gw::Play_Video;
using gw::PlayBuffer;
using playtest::ManualSession;
using rendertest::Bytes;

struct Picture {
  int width = 0, height = 0;
  std::uint32_t tag = 0, length = 0;
  Bytes data;
};

Picture parse(const PlayBuffer& b) {
  Picture p;
  if (b.length < 12) return p;
  const std::uint8_t* d = b.data.data();
  p.tag = d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
  p.width = d[4] | d[5] << 8;
  p.height = d[6] | d[7] << 8;
  p.length = d[8] | d[9] << 8 | d[10] << 16 | static_cast<std::uint32_t>(d[11]) << 24;
  p.data.assign(d + 12, d + b.length);
  // A held picture's bytes follow its head from the decoder's planes, as they are sent.
  if (b.held)
    gw::for_each_i420_run(b.planes, b.width, b.height,
                          [&p](const std::uint8_t* run, std::size_t n) { p.data.insert(p.data.end(), run, run + n); });
  return p;
}

// A live play lets its oldest pictures go when its reader falls behind, as a loaded machine
// may keep the test's thread from reading for a few pictures: what arrives is judged as the
// clip's pictures in the clip's order, none twice. Each one's place in the clip, or -1 from
// the first that is not a later picture of the clip than the one before it.
std::vector<long> clip_places(const std::vector<Picture>& got, const std::vector<Bytes>& pictures) {
  std::vector<long> places;
  std::size_t next = 0;
  for (const Picture& g : got) {
    const auto from = pictures.begin() + static_cast<long>(std::min(next, pictures.size()));
    const auto it = std::find(from, pictures.end(), g.data);
    if (it == pictures.end()) {
      places.resize(got.size(), -1);
      break;
    }
    places.push_back(it - pictures.begin());
    next = static_cast<std::size_t>(places.back()) + 1;
  }
  return places;
}

// The place in the clip the pictures that arrived have reached (-1 for none yet).
long reached(const std::vector<Picture>& got, const std::vector<Bytes>& pictures) {
  const std::vector<long> places = clip_places(got, pictures);
  return places.empty() ? -1 : places.back();
}

// A play gives what it was charged back to its budget: one made in a test's body closes
// before that budget goes, however the test ends.
struct ClosesFirst {
  std::shared_ptr<Play_RealTime>& play;
  ~ClosesFirst() {
    if (play) play->close();
  }
};

class I420PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Belmar_Startup(nullptr), 0);
    session_ = std::make_shared<ManualSession>();
    play_ = std::make_shared<Play_RealTime>(session_, events_, "PU-265", 0, 0, true);
  }
  void TearDown() override {
    if (play_) play_->close();
    play_.reset();
    Belmar_Cleanup();
  }
  void yuv(int width, int height, std::uint8_t tag) {
    const Bytes pic(static_cast<std::size_t>(width) * height * 3 / 2, tag);
    Play_Video::on_yuv_frame(play_.get(), width, height, pic.data(), static_cast<int>(pic.size()));
  }
  playtest::EventLog events_;
  std::shared_ptr<ManualSession> session_;
  std::shared_ptr<Play_RealTime> play_;
};

TEST_F(I420PlayTest, PicturesQueueBehindTheirHeaderAndTheLiveLimitDropsTheOldest) {
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();  // a page reads the play (one nobody reads keeps only its latest picture)
  EXPECT_EQ(session_->queued(), 1u) << "the stream request follows the bridge";
  for (std::uint8_t tag = 1; tag <= 8; ++tag) yuv(704, 576, tag);
  EXPECT_EQ(play_->ready_buffers(), 6u);
  std::unique_ptr<PlayBuffer> b = play_->pop_ready();
  ASSERT_TRUE(b);
  const Picture p = parse(*b);
  EXPECT_EQ(p.tag, 0x32232323u);
  EXPECT_EQ(p.width, 704);
  EXPECT_EQ(p.height, 576);
  EXPECT_EQ(p.length, 608256u);
  ASSERT_EQ(p.data.size(), 608256u);
  EXPECT_EQ(p.data.front(), 3) << "pictures 1 and 2 were dropped";
  play_->return_buffer(std::move(b));

  // A 1080p picture does not fit a pooled 512 KiB buffer: it gets one of exactly its size.
  while ((b = play_->pop_ready())) play_->return_buffer(std::move(b));
  yuv(1920, 1080, 9);
  b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->length, 3110400u + 12);
  EXPECT_EQ(b->data.size(), 3110400u + 12);
  EXPECT_EQ(parse(*b).data.back(), 9);
}

// The bridge hands the decoder's planes: packed behind the head into the buffer the page
// is sent, an odd size leaving out the last chroma column and row as the library does.
TEST_F(I420PlayTest, PaddedPlanesArePackedBehindTheHeader) {
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();
  // 5 x 3, strides 8 and 4, padding 0xEE; chroma of 3 x 2 samples of which 2 x 1 are sent.
  Bytes y(8 * 3, 0xEE), u(4 * 2, 0xEE), v(4 * 2, 0xEE);
  for (int i = 0; i < 8 * 3; ++i)
    if (i % 8 < 5) y[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 4 * 2; ++i)
    if (i % 4 < 3) u[i] = static_cast<std::uint8_t>(100 + i), v[i] = static_cast<std::uint8_t>(200 + i);
  gw::I420Planes planes;
  planes.y = y.data();
  planes.u = u.data();
  planes.v = v.data();
  planes.y_stride = 8;
  planes.uv_stride = 4;
  Play_Video::on_yuv_planes(play_.get(), 5, 3, planes, 18);
  EXPECT_EQ(play_->ready_buffers(), 0u) << "a length other than the packed size is refused";
  Play_Video::on_yuv_planes(play_.get(), 5, 3, planes, 19);
  std::unique_ptr<PlayBuffer> b = play_->pop_ready();
  ASSERT_TRUE(b);
  const Picture p = parse(*b);
  EXPECT_EQ(p.width, 5);
  EXPECT_EQ(p.height, 3);
  EXPECT_EQ(p.length, 19u);
  const Bytes want = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20, 100, 101, 200, 201};
  EXPECT_EQ(p.data, want);
  play_->return_buffer(std::move(b));
}

TEST_F(I420PlayTest, FramesComeBackAsFfmpegsPicturesUntilThePlayCloses) {
  const rendertest::Clip clip = rendertest::make_clip({});
  ASSERT_EQ(clip.frames.size(), 50u);
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();
  playtest::FakeChannel channel("127.0.0.1", 9000, "TK", 0);
  std::vector<Picture> got;
  auto drain = [&] {
    while (std::unique_ptr<PlayBuffer> b = play_->pop_ready()) {
      got.push_back(parse(*b));
      play_->return_buffer(std::move(b));
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 30; ++i) {
    std::this_thread::sleep_until(start + 40ms * i);
    const Bytes& f = clip.frames[i];
    EXPECT_EQ(play_->on_frame(channel, WBT_FRAME_VIDEO, f.data(), static_cast<int>(f.size()), i % 10 == 0), 0);
    drain();
  }
  // Audio of a live play is not played until the page asks for it; it never reaches the bridge.
  const Bytes audio(60, 0);
  EXPECT_EQ(play_->on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 60, false), 0);
  // The library plays out at the clip's pace; a loaded machine may lag behind the frames, so
  // wait for the pictures rather than expect them in a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (drain(); reached(got, clip.pictures) < 24 && std::chrono::steady_clock::now() < deadline; drain())
    std::this_thread::sleep_for(5ms);
  const std::vector<long> places = clip_places(got, clip.pictures);
  ASSERT_FALSE(places.empty());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].width, 320);
    ASSERT_EQ(got[i].height, 240);
    ASSERT_EQ(got[i].length, 115200u);
    ASSERT_NE(places[i], -1) << "picture " << i << " is not the clip's next";
  }
  EXPECT_GE(places.back(), 24) << "the play went on to the clip's 25th picture";

  // The library still holds about 100 ms of pictures: closing ends them before the
  // buffers go, so nothing is queued afterwards.
  play_->close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(play_->ready_buffers(), 0u);
  EXPECT_EQ(play_->free_buffers(), 0u);
  EXPECT_EQ(session_->queued(), 0u);
}

// The decoder's pictures go out held rather than copied when their rows follow each other
// (a width libavcodec does not pad, 256 here; 320 is padded and packed, as above): a held
// picture keeps its bytes while the decoder makes the next ones and after the play (with
// its render-library instance) has closed; each hold is released once, when its buffer goes
// (the sanitizers see a double release, a release too early or one never made).
TEST_F(I420PlayTest, HeldPicturesOutliveTheDecodersNextPicturesAndTheClose) {
  rendertest::ClipSpec spec;
  spec.width = 256;
  spec.height = 144;
  const rendertest::Clip clip = rendertest::make_clip(spec);
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();
  playtest::FakeChannel channel("127.0.0.1", 9000, "TK", 0);
  std::vector<std::unique_ptr<PlayBuffer>> kept;  // none goes back until the end
  const auto take = [&] {
    while (std::unique_ptr<PlayBuffer> b = play_->pop_ready()) kept.push_back(std::move(b));
  };
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 20; ++i) {
    std::this_thread::sleep_until(start + 40ms * i);
    const Bytes& f = clip.frames[i];
    play_->on_frame(channel, WBT_FRAME_VIDEO, f.data(), static_cast<int>(f.size()), i % 10 == 0);
    take();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto pictures = [&] {
    std::vector<Picture> got;
    for (const auto& b : kept) got.push_back(parse(*b));
    return got;
  };
  for (take(); reached(pictures(), clip.pictures) < 11 && std::chrono::steady_clock::now() < deadline; take())
    std::this_thread::sleep_for(5ms);
  play_->close();
  take();
  // A held picture the decoder wrote over would show a later picture's bytes, out of the
  // clip's order (or twice).
  const std::vector<long> places = clip_places(pictures(), clip.pictures);
  ASSERT_FALSE(places.empty());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i]->held) << "picture " << i << " was copied";
    EXPECT_EQ(kept[i]->data.size(), 12u) << "a held picture's buffer holds its head alone";
    ASSERT_NE(places[i], -1) << "picture " << i << " is not the clip's next";
  }
  EXPECT_GE(places.back(), 11) << "the play went on to the clip's 12th picture";
  // Back to the closed play: released, not pooled.
  for (auto& b : kept) play_->return_buffer(std::move(b));
  EXPECT_EQ(play_->free_buffers(), 0u);
}

// An H.265 play is charged a 1080p decoder before its bridge opens; a larger picture is
// charged as it comes, whichever way the bridge hands it over (a copy, or the decoder's
// planes), and when the requester's share has no room for it the picture is not queued
// and the play ends (PlayEvent 4, error -1), giving everything back.
TEST_F(I420PlayTest, ALargerPictureThanTheShareHoldsEndsThePlay) {
  using gw::MemoryBudget;
  constexpr std::size_t kAdmitted = MemoryBudget::kChannelBytes + MemoryBudget::kDecoderBytes;
  MemoryBudget budget(1024 * MemoryBudget::MiB, kAdmitted + 4 * MemoryBudget::MiB);
  auto account = budget.account("https://page.example");
  const ClosesFirst closes_first{play_};
  for (const bool planes : {false, true}) {
    SCOPED_TRACE(planes ? "planes" : "copy");
    play_ = std::make_shared<Play_RealTime>(session_, events_, "PU-265", 0, 0, true);
    play_->set_budget(account, nullptr);
    ASSERT_EQ(play_->admit(), 0);
    EXPECT_EQ(account->held(), kAdmitted);
    ASSERT_EQ(play_->open(), 0);
    const auto picture = [&](int width, int height, std::uint8_t tag) {
      if (!planes) return yuv(width, height, tag);
      const Bytes pic(gw::i420_size(width, height), tag);
      Play_Video::on_yuv_planes(play_.get(), width, height, gw::packed_i420_planes(pic.data(), width, height),
                                static_cast<int>(pic.size()));
    };
    picture(1920, 1080, 1);
    EXPECT_EQ(play_->ready_buffers(), 1u) << "the size it was charged for";
    picture(2048, 1080, 2);  // within the share's room: charged and queued
    EXPECT_EQ(play_->ready_buffers(), 1u);
    EXPECT_GT(account->held(), MemoryBudget::decoder_bytes(2048, 1080));
    picture(3840, 2160, 3);
    EXPECT_EQ(play_->ready_buffers(), 1u) << "refused: not queued";
    EXPECT_EQ(play_->check(), -1);
    EXPECT_TRUE(play_->ended());
    ASSERT_FALSE(events_.events.empty());
    EXPECT_NE(events_.events.back().find("Status=\"4\" Error=\"-1\""), std::string::npos) << events_.events.back();
    EXPECT_EQ(play_->ready_buffers(), 0u);
    EXPECT_EQ(account->held(), 0u) << "decoder, channel and queue given back";
    play_->close();
  }
  // A second play of the same page is refused outright once the share is taken.
  const std::size_t taken = budget.share() - MemoryBudget::kDecoderBytes;
  ASSERT_TRUE(account->charge(taken));
  auto second = std::make_shared<Play_RealTime>(session_, events_, "PU-265", 0, 0, true);
  second->set_budget(account, nullptr);
  EXPECT_EQ(second->admit(), -1);
  EXPECT_EQ(account->held(), taken);
  account->discharge(taken);
}

// The pictures a decoder keeps are charged from what a frame's parameter sets announce,
// before the frame reaches it: in a share that holds a 1080p decoder's six pictures (and
// a little more), a 720p stream of 4 reference pictures plays, and the same stream of 16
// (18 pictures with their motion tables, more than the 1080p six) ends the play at its
// first frame (PlayEvent 4, error -1), none of its pictures decoded.
TEST_F(I420PlayTest, AStreamDeeperThanTheShareHoldsEndsThePlayAtItsFirstFrame) {
  using gw::MemoryBudget;
  constexpr std::size_t kAdmitted = MemoryBudget::kChannelBytes + MemoryBudget::kDecoderBytes;
  MemoryBudget budget(1024 * MemoryBudget::MiB, kAdmitted + MemoryBudget::MiB);
  auto account = budget.account("https://page.example");
  const ClosesFirst closes_first{play_};
  for (const int refs : {4, 16}) {
    SCOPED_TRACE(refs);
    rendertest::ClipSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.seconds = 0.4;
    spec.params = "ref=" + std::to_string(refs) + ":allow-non-conformance=1";
    const rendertest::Clip clip = rendertest::make_clip(spec);
    ASSERT_EQ(clip.frames.size(), 10u);
    play_ = std::make_shared<Play_RealTime>(session_, events_, "PU-265", 0, 0, true);
    play_->set_budget(account, nullptr);
    ASSERT_EQ(play_->admit(), 0);
    ASSERT_EQ(play_->open(), 0);
    play_->attach_stream();
    playtest::FakeChannel channel("127.0.0.1", 9000, "TK", 0);
    std::vector<Picture> got;
    const auto drain = [&] {
      while (std::unique_ptr<PlayBuffer> b = play_->pop_ready()) {
        got.push_back(parse(*b));
        play_->return_buffer(std::move(b));
      }
    };
    const std::size_t events = events_.events.size();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clip.frames.size() && !play_->ended(); ++i) {
      std::this_thread::sleep_until(start + 40ms * i);
      const Bytes& f = clip.frames[i];
      play_->on_frame(channel, WBT_FRAME_VIDEO, f.data(), static_cast<int>(f.size()), i == 0);
      play_->check();
      drain();
    }
    if (refs == 4) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (drain(); reached(got, clip.pictures) < 4 && std::chrono::steady_clock::now() < deadline; drain())
        std::this_thread::sleep_for(5ms);
      const std::vector<long> places = clip_places(got, clip.pictures);
      ASSERT_FALSE(places.empty());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NE(places[i], -1) << "picture " << i << " is not the clip's next";
      EXPECT_GE(places.back(), 4) << "the play went on to the clip's 5th picture";
      EXPECT_FALSE(play_->ended());
      EXPECT_EQ(events_.events.size(), events);
    } else {
      EXPECT_TRUE(play_->ended());
      EXPECT_TRUE(got.empty());
      ASSERT_GT(events_.events.size(), events);
      EXPECT_NE(events_.events.back().find("Status=\"4\" Error=\"-1\""), std::string::npos) << events_.events.back();
      EXPECT_EQ(account->held(), 0u) << "decoder and channel given back";
    }
    play_->close();
  }
}

// Closing an H.265 play gives back its decoder and channel at once, while whoever still
// holds the play keeps it.
TEST_F(I420PlayTest, ClosingAnH265PlayGivesBackWhatItWasCharged) {
  using gw::MemoryBudget;
  MemoryBudget budget;
  auto account = budget.account("https://page.example");
  const ClosesFirst closes_first{play_};
  play_->set_budget(account, nullptr);
  ASSERT_EQ(play_->admit(), 0);
  ASSERT_EQ(play_->open(), 0);
  yuv(2048, 1080, 1);
  EXPECT_GT(account->held(), MemoryBudget::kChannelBytes + MemoryBudget::decoder_bytes(2048, 1080));
  play_->close();
  EXPECT_EQ(account->held(), 0u);
}

// Holds that a fake library hands out, counted: every way a queued picture leaves the play
// releases its hold exactly once, and the budget counts the held bytes while it is queued.
struct FakeHolds {
  static inline std::atomic<int> taken{0};
  static inline std::atomic<int> released{0};
  static void* hold(const void*) {
    ++taken;
    return new int(0);
  }
  static void release(void* ref) {
    delete static_cast<int*>(ref);
    ++released;
  }
  // Planes of these rows whose picture may be held; the counts start again.
  static gw::I420Planes planes(const Bytes& y, const Bytes& u, const Bytes& v, int y_stride) {
    taken = 0;
    released = 0;
    gw::I420Planes p;
    p.y = y.data();
    p.u = u.data();
    p.v = v.data();
    p.y_stride = y_stride;
    p.uv_stride = y_stride / 2;
    p.hold_fn = &hold;
    p.release_fn = &release;
    return p;
  }
};

TEST_F(I420PlayTest, EveryWayAHeldPictureLeavesReleasesItOnce) {
  gw::MemoryBudget budget;
  const ClosesFirst closes_first{play_};
  play_->set_budget(budget.account(""), nullptr);
  ASSERT_EQ(play_->open(), 0);
  const Bytes y(64 * 16, 1), u(32 * 8, 2), v(32 * 8, 3);
  const gw::I420Planes planes = FakeHolds::planes(y, u, v, 64);
  const auto picture = [&] { Play_Video::on_yuv_planes(play_.get(), 64, 16, planes, 64 * 16 * 3 / 2); };
  const auto released = [] { return FakeHolds::released.load(); };

  picture();  // nobody watches yet: only the latest picture waits
  picture();
  EXPECT_EQ(released(), 1) << "the earlier picture of a play nobody watches";
  EXPECT_EQ(budget.held(), 12u + 1536u) << "the held bytes count toward the budget";
  play_->attach_stream();
  for (int i = 0; i < 7; ++i) picture();
  EXPECT_EQ(play_->ready_buffers(), 6u);
  EXPECT_EQ(released(), 3) << "the live queue's limit dropped the two oldest";
  std::unique_ptr<PlayBuffer> sent = play_->pop_ready();
  ASSERT_TRUE(sent && sent->held);
  EXPECT_EQ(parse(*sent).data.size(), 1536u);
  play_->return_buffer(std::move(sent));
  EXPECT_EQ(released(), 4) << "returned after its send";
  EXPECT_EQ(play_->free_buffers(), 0u);
  play_->drop_to_latest_key();
  EXPECT_EQ(released(), 8) << "shed for the budget";
  sent = play_->pop_ready();  // being sent as the play closes
  picture();
  picture();
  play_->close();
  EXPECT_EQ(released(), 10) << "queued when the play closed";
  sent.reset();
  EXPECT_EQ(released(), 11);
  EXPECT_EQ(FakeHolds::taken.load(), 11);
  EXPECT_EQ(budget.held(), 0u);
}

// The HTTP thread is woken by the picture that finds its play's queue empty (it takes the
// ones queued behind it when its write is done), and a held picture's head buffer comes
// back for the next picture without its hold: each hold is released once.
TEST_F(I420PlayTest, OnlyAPictureIntoAnEmptyQueueWakesAndHeadBuffersComeBackReleased) {
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();
  const Bytes y(64 * 16, 1), u(32 * 8, 2), v(32 * 8, 3);
  const gw::I420Planes planes = FakeHolds::planes(y, u, v, 64);
  const auto picture = [&](int height) {
    Play_Video::on_yuv_planes(play_.get(), 64, height, planes, 64 * height * 3 / 2);
  };
  const int woken = events_.wakes.load();
  for (int i = 0; i < 3; ++i) picture(16);
  EXPECT_EQ(events_.wakes.load() - woken, 1);
  std::vector<const PlayBuffer*> returned;
  while (std::unique_ptr<PlayBuffer> b = play_->pop_ready()) {
    returned.push_back(b.get());
    play_->return_buffer(std::move(b));
  }
  EXPECT_EQ(FakeHolds::released.load(), 3);
  picture(8);  // a smaller picture in a head buffer given back
  EXPECT_EQ(events_.wakes.load() - woken, 2);
  std::unique_ptr<PlayBuffer> again = play_->pop_ready();
  ASSERT_TRUE(again && again->held);
  EXPECT_NE(std::find(returned.begin(), returned.end(), again.get()), returned.end());
  const Picture p = parse(*again);
  EXPECT_EQ(p.height, 8);
  EXPECT_EQ(p.data.size(), 64u * 8 * 3 / 2);
  EXPECT_EQ(FakeHolds::released.load(), 3) << "a buffer given back holds no picture";
  play_->return_buffer(std::move(again));
  play_->close();
  EXPECT_EQ(FakeHolds::released.load(), 4);
  EXPECT_EQ(FakeHolds::taken.load(), 4);
}

// Padded rows are packed behind the head rather than held: sending them one piece per row
// would cost the HTTP thread more than the copy.
TEST_F(I420PlayTest, PaddedPlanesArePackedEvenWhenTheyCouldBeHeld) {
  ASSERT_EQ(play_->open(), 0);
  play_->attach_stream();
  const Bytes y(80 * 16, 1), u(40 * 8, 2), v(40 * 8, 3);
  const gw::I420Planes planes = FakeHolds::planes(y, u, v, 80);
  Play_Video::on_yuv_planes(play_.get(), 64, 16, planes, 64 * 16 * 3 / 2);
  std::unique_ptr<PlayBuffer> b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->held);
  EXPECT_EQ(FakeHolds::taken.load(), 0);
  Bytes want(64 * 16, 1);
  want.insert(want.end(), 32 * 8, 2);
  want.insert(want.end(), 32 * 8, 3);
  EXPECT_EQ(parse(*b).data, want);
}

TEST(I420PlayOpenTest, WithoutTheRenderLibraryTheH265PlayFails) {
  auto s = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::Play_RealTime h265(s, log, "PU", 0, 0, true);
  EXPECT_NE(h265.open(), 0);
  EXPECT_EQ(s->queued(), 0u) << "no request for a play that failed to open";
  h265.close();
}

}  // namespace
