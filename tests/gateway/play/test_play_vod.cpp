// Recorded-file plays: pacing on the injected clock, the queue hold, and the requests
// that speed, position, pause and resume send for cloud and device files.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "play/play_video.h"
#include "play_fixture.h"

namespace {

using namespace std::chrono_literals;
using playtest::FakeChannel;
using playtest::FakeClock;
using playtest::ManualSession;

// Wraps a Res element in the ComRsp envelope with SPError 0, so each answer below is a whole
// platform reply that differs from the others only in its Res.
std::string rsp(const std::string& res) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\">" + res +
         "</C></M>";
}
// The answer a device-file push request gets: one relay address with a nonzero port and a single
// token.
const std::string kRelay = rsp("<Res Error=\"0\"><Param IP=\"127.0.0.1\" Port=\"9000\" Token=\"T\"/></Res>");
// The answer to a token-pair request. The cloud test shows the channel opening with Token1, while
// the storage-service request carries Token2.
const std::string kPair =
    rsp("<Res Error=\"0\"><Param IP=\"127.0.0.1\" Port=\"9000\" Token1=\"TA\" Token2=\"TB\"/></Res>");
// The storage service's acknowledgement of a cloud push, with Error 0.
const std::string kVodAck = rsp("<Res Error=\"0\" ID=\"f1\"></Res>");

// EventLog is listed before Base, so it is built before Base's constructor receives *this as its
// event handler. Channel creation is overridden to hand out a FakeChannel the test can reach.
template <typename Base>
class Steered : public playtest::EventLog, public Base {
 public:
  template <typename... A>
  Steered(FakeClock& clock, std::shared_ptr<gw::Session> session, A&&... args)
      : Base(std::move(session), *this, std::forward<A>(args)...) {
    // The play reads time only through the FakeClock, so pacing and retries move only when a test
    // advances it.
    this->set_clock(clock.fn());
  }
  // The last channel made. The play owns it through the returned unique_ptr, and this pointer
  // stays null until the first make_channel.
  FakeChannel* channel = nullptr;
  // The token the last channel was opened with.
  std::string token;
  // Passed to every FakeChannel this play creates.
  int open_result = 0;

 protected:
  std::unique_ptr<gw::WBTChannel> make_channel(const std::string& address, int port, const std::string& t) override {
    token = t;
    auto ch = std::make_unique<FakeChannel>(address, port, t, open_result);
    channel = ch.get();
    return ch;
  }
};
using DeviceVod = Steered<gw::Play_Vod_DeviceFile>;
using CloudVod = Steered<gw::Play_Vod_CloudFile>;

// A media video frame head (12 bytes) with its seconds, then filler.
std::vector<std::uint8_t> frame(std::uint32_t seconds) {
  // The seconds go little-endian into the first four bytes. For example, 1000 gives E8 03 00 00,
  // and the remaining bytes stay zero.
  std::vector<std::uint8_t> f(64, 0);
  f[0] = static_cast<std::uint8_t>(seconds);
  f[1] = static_cast<std::uint8_t>(seconds >> 8);
  f[2] = static_cast<std::uint8_t>(seconds >> 16);
  f[3] = static_cast<std::uint8_t>(seconds >> 24);
  return f;
}

// A channel object to hand to on_frame; the fake never opens anything.
struct Harness {
  FakeClock clock;
  std::shared_ptr<ManualSession> session = std::make_shared<ManualSession>();
  // Passed to on_frame as its channel argument.
  FakeChannel dummy{"127.0.0.1", 1, "x", 0};
};

// on_frame returns 1 while a frame is held and 0 once it goes on. Each case pairs a speed with the
// expected gap: speed 2 gives 20 ms, 41 gives none, and 0 and -3 pace like speed 1.
TEST(VodPacing, FramesAreHeldUntilDueByTheSpeed) {
  struct Case {
    int speed;
    int interval_ms;
  };
  for (Case c : {Case{1, 40}, Case{2, 20}, Case{41, 0}, Case{0, 40}, Case{-3, 40}}) {
    Harness h;
    DeviceVod vod(h.clock, h.session, "PU", "/r.mp4");
    ASSERT_EQ(vod.open(), 0);
    vod.set_speed(c.speed);
    auto f = frame(100);
    const int n = static_cast<int>(f.size());
    // The frame flagged true passes at once, and pacing counts from it.
    EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), n, true), 0) << c.speed;
    if (c.interval_ms == 0) {
      EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), n, false), 0) << c.speed;
    } else {
      EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), n, false), 1) << c.speed;
      // Speed 2 traced: at 19 ms the frame is still held, and one more millisecond reaches 20 ms,
      // where it passes.
      h.clock.advance(std::chrono::milliseconds(c.interval_ms - 1));
      EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), n, false), 1) << c.speed;
      h.clock.advance(1ms);
      EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), n, false), 0) << c.speed;
    }
    vod.close();
  }
}

// With six buffers queued, a due frame is held (1) and the queue stays at six. After one pop, the
// next frame is taken.
TEST(VodPacing, AFullQueueHoldsFramesInsteadOfDropping) {
  Harness h;
  DeviceVod vod(h.clock, h.session, "PU", "/r.mp4");
  ASSERT_EQ(vod.open(), 0);
  for (int i = 0; i < 6; ++i) vod.push_playload_frame(std::make_unique<gw::PlayBuffer>());
  auto f = frame(100);
  // Advancing a second makes the frame due, so only the full queue can hold it.
  h.clock.advance(1s);
  EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), static_cast<int>(f.size()), true), 1);
  EXPECT_EQ(vod.ready_buffers(), 6u);
  auto b = vod.pop_ready();
  EXPECT_EQ(vod.on_frame(h.dummy, 2, f.data(), static_cast<int>(f.size()), true), 0);
  vod.close();
}

// Builds name="value" to search for in a request's text.
std::string attr(const std::string& name, const std::string& value) { return name + "=\"" + value + "\""; }

TEST(VodSteering, DeviceFileSpeedAndPositionGoIntoANewPushModeRequest) {
  Harness h;
  DeviceVod vod(h.clock, h.session, "PU-9", "/rec/a.mp4");
  ASSERT_EQ(vod.open(), 0);
  auto taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  // The first request after open: push mode, Speed 1, StartTime 0 and the file's name.
  const std::string& first = taken[0].request->request;
  EXPECT_NE(first.find("C_SG_VODFile_PushMode"), std::string::npos);
  EXPECT_NE(first.find(attr("Speed", "1")), std::string::npos);
  EXPECT_NE(first.find(attr("StartTime", "0")), std::string::npos);
  EXPECT_NE(first.find(attr("Name", "/rec/a.mp4")), std::string::npos);
  // Answering and then calling check is what opens the channel.
  playtest::answer(taken[0], 0, kRelay);
  vod.check();
  ASSERT_TRUE(vod.has_channel());
  // Frames move the position on: 1000 s first, 1007 s reached.
  for (std::uint32_t sec : {1000u, 1003u, 1007u}) {
    auto f = frame(sec);
    // 50 ms is past the 40 ms gap at speed 1, so each frame goes on (0).
    h.clock.advance(50ms);
    EXPECT_EQ(vod.on_frame(h.dummy, 1, f.data(), static_cast<int>(f.size()), false), 0);
  }
  // Position is the seconds since the first frame: 1007 − 1000 = 7.
  EXPECT_EQ(vod.position(), 7);

  vod.push_playload_frame(std::make_unique<gw::PlayBuffer>());
  // A speed change drops the channel and the queued buffer, then requests again with Speed -2 from
  // the current position, 7.
  EXPECT_EQ(vod.set_speed(-2), 0);
  EXPECT_FALSE(vod.has_channel());
  EXPECT_EQ(vod.ready_buffers(), 0u);  // stale bytes went back to the pool
  taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].request->request.find(attr("Speed", "-2")), std::string::npos);
  EXPECT_NE(taken[0].request->request.find(attr("StartTime", "7")), std::string::npos);

  // The offset sends a third request, so the one for speed -2 is now stale.
  EXPECT_EQ(vod.set_offset(120), 0);
  auto again = h.session->take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].request->request.find(attr("StartTime", "120")), std::string::npos);
  // The answer to the request that the offset overtook is dropped.
  playtest::answer(taken[0], 0, kRelay);
  vod.check();
  // The stale answer opens nothing; only the answer to the latest request does.
  EXPECT_FALSE(vod.has_channel());
  playtest::answer(again[0], 0, kRelay);
  vod.check();
  EXPECT_TRUE(vod.has_channel());
  vod.close();
}

TEST(VodSteering, EndOfStreamThenANewOffsetContinuesTheStream) {
  Harness h;
  DeviceVod vod(h.clock, h.session, "PU", "/a");
  ASSERT_EQ(vod.open(), 0);
  auto taken = h.session->take();
  playtest::answer(taken[0], 0, kRelay);
  vod.check();
  // The fake channel now fails with 3, which check reports and the play treats as the end of the
  // stream.
  vod.channel->fail_with = 3;
  EXPECT_EQ(vod.check(), 3);
  EXPECT_TRUE(vod.ended());
  // A new offset clears the ended state and queues a fresh push request.
  EXPECT_EQ(vod.set_offset(30), 0);
  EXPECT_FALSE(vod.ended());
  taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  playtest::answer(taken[0], 0, kRelay);
  EXPECT_EQ(vod.check(), 0);
  EXPECT_TRUE(vod.has_channel());
  // Paused after its end, a recorded file continues on resume.
  vod.channel->fail_with = 3;
  EXPECT_EQ(vod.check(), 3);
  // Pausing after the end and resuming re-requests the file, leaving the play Requested with one
  // request queued.
  EXPECT_EQ(vod.pause(), 0);
  EXPECT_TRUE(vod.paused());
  EXPECT_EQ(vod.resume(), 0);
  EXPECT_EQ(vod.state(), gw::PlayState::Requested);
  EXPECT_EQ(h.session->queued(), 1u);
  vod.close();
}

TEST(VodSteering, CloudFileAsksForATokenPairThenTheStorageServicePush) {
  Harness h;
  CloudVod vod(h.clock, h.session, "file-1", "/cloud/x.mp4");
  ASSERT_EQ(vod.open(), 0);
  // Opening a cloud play logs event Status 1 before any request goes out.
  ASSERT_EQ(vod.events.size(), 1u);  // PlayEvent 1 with every request of a cloud play
  EXPECT_NE(vod.events[0].find("Status=\"1\""), std::string::npos);
  auto taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_NE(taken[0].request->request.find("C_SCHEDULER_RequestTokenPair"), std::string::npos);
  // The answer to the token pair by itself queues the C_CSS_VODFile request, which carries Token2,
  // Start 0 and the file ID.
  playtest::answer(taken[0], 0, kPair);
  auto push = h.session->take();
  ASSERT_EQ(push.size(), 1u);
  const std::string& vodreq = push[0].request->request;
  EXPECT_NE(vodreq.find("C_CSS_VODFile"), std::string::npos);
  EXPECT_NE(vodreq.find(attr("Token", "TB")), std::string::npos);  // the second token
  EXPECT_NE(vodreq.find(attr("Start", "0")), std::string::npos);
  EXPECT_NE(vodreq.find(attr("ID", "file-1")), std::string::npos);
  playtest::answer(push[0], 0, kVodAck);
  vod.check();
  ASSERT_TRUE(vod.has_channel());
  EXPECT_EQ(vod.token, "TA");  // the channel opens with the first token

  // A cloud offset repeats both steps: a new token pair, then a push with Start 120.
  EXPECT_EQ(vod.set_offset(120), 0);
  taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  playtest::answer(taken[0], 0, kPair);
  push = h.session->take();
  ASSERT_EQ(push.size(), 1u);
  EXPECT_NE(push[0].request->request.find(attr("Start", "120")), std::string::npos);
  // A storage-service error is a platform failure: PlayEvent 4, retried later.
  playtest::answer(push[0], 0, rsp("<Res Error=\"17\" ID=\"f1\"></Res>"));
  vod.events.clear();
  vod.check();
  ASSERT_FALSE(vod.events.empty());
  EXPECT_NE(vod.events[0].find("Status=\"4\" Error=\"17\""), std::string::npos);

  // A token pair the channel could not take asks the storage service nothing.
  h.clock.advance(5s);
  vod.check();
  taken = h.session->take();
  ASSERT_EQ(taken.size(), 1u);
  // Port 0 in the pair answer: no storage request is queued, and check reports Status 4 Error
  // -1102 with no channel.
  playtest::answer(taken[0], 0,
                   rsp("<Res Error=\"0\"><Param IP=\"127.0.0.1\" Port=\"0\" Token1=\"TA\" Token2=\"TB\"/></Res>"));
  EXPECT_EQ(h.session->queued(), 0u);
  vod.events.clear();
  vod.check();
  ASSERT_EQ(vod.events.size(), 1u);
  EXPECT_NE(vod.events[0].find("Status=\"4\" Error=\"-1102\""), std::string::npos);
  EXPECT_FALSE(vod.has_channel());
  vod.close();
}

// Pausing drops the channel. Five checks, five seconds apart, queue nothing until resume queues
// one; a second resume adds nothing.
TEST(VodSteering, PauseStopsRequestsUntilResume) {
  Harness h;
  DeviceVod vod(h.clock, h.session, "PU", "/a");
  ASSERT_EQ(vod.open(), 0);
  auto taken = h.session->take();
  playtest::answer(taken[0], 0, kRelay);
  vod.check();
  ASSERT_TRUE(vod.has_channel());
  EXPECT_EQ(vod.pause(), 0);
  EXPECT_FALSE(vod.has_channel());
  for (int i = 0; i < 5; ++i) {
    h.clock.advance(5s);
    vod.check();
  }
  EXPECT_EQ(h.session->queued(), 0u);
  EXPECT_EQ(vod.resume(), 0);
  EXPECT_EQ(h.session->queued(), 1u);
  EXPECT_EQ(vod.resume(), 0);  // not paused any more: nothing more
  EXPECT_EQ(h.session->queued(), 1u);
  vod.close();
}

}  // namespace
