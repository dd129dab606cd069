// Talk and call plays, and the sound of video plays, over stand-in speakers and microphone:
// what is opened and in which order, the request, one frame per pass numbered from 1 while
// the channel is up, numbering across a retry, what is played, the close order, and the
// microphone's queue waking the play thread once per captured frame.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "play/play_manager.h"
#include "play/play_talk.h"
#include "play/play_video.h"
#include "play_fixture.h"

namespace {

using namespace std::chrono_literals;
using playtest::FakeAudio;
using playtest::FakeChannel;
using playtest::FakeClock;
using playtest::ManualSession;

std::string relay_answer() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\">"
         "<Res Error=\"0\"><Param IP=\"10.0.0.9\" Port=\"9000\" Token=\"TK\"/></Res></C></M>";
}

std::vector<std::uint8_t> frame(std::uint8_t tag, std::size_t size = 516) {
  std::vector<std::uint8_t> f(size, tag);
  return f;
}

// A talk or call whose channel, clock and sends the test controls.
template <class P>
class Scripted : public playtest::EventLog, public P {
 public:
  Scripted(std::shared_ptr<gw::Session> s, FakeClock& clock, FakeAudio& audio) : P(std::move(s), *this, "PU-7") {
    this->set_clock(clock.fn());
    this->set_audio(audio);
  }
  FakeChannel* channel = nullptr;
  int runs_before_connect = 0;
  int channel_socket = -1;  // what the channel's socket wait names (FakeChannel::socket_fd)
  struct Sent {
    std::uint16_t number;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Sent> sent;

 protected:
  std::unique_ptr<gw::WBTChannel> make_channel(const std::string& address, int port,
                                               const std::string& token) override {
    P::make_channel(address, port, token);  // the play's own bookkeeping of a new channel
    auto ch = std::make_unique<FakeChannel>(address, port, token, 0);
    ch->runs_before_connect = runs_before_connect;
    ch->socket_fd = channel_socket;
    channel = ch.get();
    return ch;
  }
  int send_frame(gw::WBTChannel&, const std::uint8_t* f, int length, std::uint16_t number) override {
    sent.push_back(Sent{number, std::vector<std::uint8_t>(f, f + length)});
    return 0;
  }
};

using Talk = Scripted<gw::Play_Talk>;
using Call = Scripted<gw::Play_Call>;

class TalkTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = std::make_shared<ManualSession>(); }
  // Answers the one request waiting with the relay's address.
  void answer_request() {
    auto taken = session_->take();
    ASSERT_EQ(taken.size(), 1u);
    playtest::answer(taken[0], 0, relay_answer());
  }
  FakeClock clock_;
  FakeAudio audio_;
  std::shared_ptr<ManualSession> session_;
};

TEST_F(TalkTest, OpenTakesSpeakersThenMicrophoneThenAsksForTheDeviceAudioOutput) {
  Talk talk(session_, clock_, audio_);
  EXPECT_EQ(talk.kind(), gw::Play::kTalk);
  ASSERT_EQ(talk.open(), 0);
  EXPECT_EQ(audio_.calls, (std::vector<std::string>{"playback_open", "capture_open 1 G711A 0"}));
  auto taken = session_->take();
  ASSERT_EQ(taken.size(), 1u);
  const std::string& text = taken[0].request->request;
  EXPECT_NE(text.find("C_SCHEDULER_StartTalk"), std::string::npos) << text;
  EXPECT_NE(text.find("OType=\"201\""), std::string::npos) << text;
  EXPECT_NE(text.find("OID=\"PU-7\""), std::string::npos) << text;
  EXPECT_NE(text.find("Type=\"OA\""), std::string::npos) << text;
  EXPECT_NE(text.find("Idx=\"0\""), std::string::npos) << text;
  talk.close();

  FakeAudio call_audio;
  Call call(session_, clock_, call_audio);
  EXPECT_EQ(call.kind(), gw::Play::kCall);
  ASSERT_EQ(call.open(), 0);
  EXPECT_EQ(call_audio.calls, (std::vector<std::string>{"capture_open 1 G711A 0"}));  // no speakers
  EXPECT_EQ(session_->take().size(), 1u);
  call.close();
}

// A device that cannot be opened refuses the play with the library's code, and whatever
// was opened before it is closed exactly once when the play is closed.
TEST_F(TalkTest, OpenFailuresReturnTheCodeAndLeaveNothingOpen) {
  struct Case {
    bool talk;
    int playback, capture, want;
    std::vector<std::string> calls;  // after open and close
  } cases[] = {
      {true, -4, 0, -4, {"playback_open"}},
      {true, 0, -4, -4, {"playback_open", "capture_open 1 G711A 0", "playback_close"}},
      {true, 0, -5, -5, {"playback_open", "capture_open 1 G711A 0", "playback_close"}},
      {false, 0, -4, -4, {"capture_open 1 G711A 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.want) + (c.talk ? " talk" : " call"));
    FakeAudio audio;
    audio.playback_result = c.playback;
    audio.capture_result = c.capture;
    std::unique_ptr<gw::Play> play;
    if (c.talk) {
      play = std::make_unique<Talk>(session_, clock_, audio);
    } else {
      play = std::make_unique<Call>(session_, clock_, audio);
    }
    EXPECT_EQ(play->open(), c.want);
    EXPECT_EQ(session_->queued(), 0u);  // no request for a play that is not kept
    play->close();
    play->close();
    EXPECT_EQ(audio.calls, c.calls);
  }
}

TEST_F(TalkTest, FramesGoOutOnePerPassNumberedFromOneOnlyWhileConnected) {
  Call call(session_, clock_, audio_);
  call.runs_before_connect = 1;
  ASSERT_EQ(call.open(), 0);
  // Speech captured while the channel is being asked for is read and thrown away.
  audio_.captured = {frame(1), frame(2)};
  EXPECT_EQ(call.check(), 0);
  EXPECT_EQ(call.check(), 0);
  EXPECT_TRUE(audio_.captured.empty());
  EXPECT_EQ(audio_.last_read_size, gw::Play_Call::kCaptureBufferSize);

  answer_request();
  audio_.captured = {frame(3), {}, frame(4, 300), frame(5)};  // {}: nothing this pass
  EXPECT_EQ(call.check(), 0);                                 // makes the channel from the answer: still connecting
  ASSERT_NE(call.channel, nullptr);
  EXPECT_TRUE(call.sent.empty());
  EXPECT_TRUE(call.events.empty());
  EXPECT_EQ(call.check(), 0);  // connects (PlayEvent 2); the empty read sends nothing
  EXPECT_EQ(call.events.back().find("Status=\"2\""), call.events.back().find("Status"));
  EXPECT_EQ(call.check(), 0);
  EXPECT_EQ(call.check(), 0);
  ASSERT_EQ(call.sent.size(), 2u);
  EXPECT_EQ(call.sent[0].number, 1);
  EXPECT_EQ(call.sent[0].bytes, frame(4, 300));  // the frame as captured, its own length
  EXPECT_EQ(call.sent[1].number, 2);
  EXPECT_EQ(call.frames_sent(), 2u);
  call.close();
  EXPECT_EQ(audio_.count("capture_close"), 1);
}

TEST_F(TalkTest, NumbersKeepCountingAcrossARetry) {
  Talk talk(session_, clock_, audio_);
  ASSERT_EQ(talk.open(), 0);
  answer_request();
  talk.check();
  talk.check();  // connected
  audio_.captured = {frame(1), frame(2), frame(3)};
  for (int i = 0; i < 3; ++i) talk.check();
  ASSERT_EQ(talk.sent.size(), 3u);

  talk.channel->fail_with = -9;  // the relay drops the channel
  audio_.captured = {frame(4)};
  EXPECT_EQ(talk.check(), -9);  // no read in the pass that lost the channel
  EXPECT_EQ(audio_.captured.size(), 1u);
  talk.check();  // read and thrown away: no channel
  EXPECT_TRUE(audio_.captured.empty());
  EXPECT_EQ(session_->queued(), 0u);
  clock_.advance(4s);
  talk.check();  // PlayEvent 1 and a new request
  EXPECT_NE(talk.events.back().find("Status=\"1\""), std::string::npos);
  answer_request();
  talk.check();
  talk.check();
  audio_.captured = {frame(5)};
  talk.check();
  ASSERT_EQ(talk.sent.size(), 4u);
  EXPECT_EQ(talk.sent.back().number, 4);
  EXPECT_EQ(talk.sent.back().bytes, frame(5));
  talk.close();
}

TEST_F(TalkTest, ATalkPlaysTheDevicesAudioAndACallPlaysNothing) {
  Talk talk(session_, clock_, audio_);
  ASSERT_EQ(talk.open(), 0);
  answer_request();
  talk.check();
  const auto audio = frame(9, 100), video = frame(8, 50);
  EXPECT_EQ(talk.on_frame(*talk.channel, WBT_FRAME_AUDIO, audio.data(), 100, true), 0);
  EXPECT_EQ(talk.on_frame(*talk.channel, WBT_FRAME_VIDEO, video.data(), 50, true), 0);
  EXPECT_EQ(talk.on_frame(*talk.channel, WBT_FRAME_GPS, video.data(), 50, true), 0);
  ASSERT_EQ(audio_.pumped.size(), 1u);
  EXPECT_EQ(audio_.pumped[0], audio);
  talk.close();

  FakeAudio call_audio;
  Call call(session_, clock_, call_audio);
  ASSERT_EQ(call.open(), 0);
  answer_request();
  call.check();
  EXPECT_EQ(call.on_frame(*call.channel, WBT_FRAME_AUDIO, audio.data(), 100, true), 0);
  EXPECT_TRUE(call_audio.pumped.empty());
  call.close();
}

// Close: the base first (channel closed, requests gone), then the microphone, then the
// speakers, each once, also when the manager removes the play; a closed play reads nothing.
TEST_F(TalkTest, CloseEndsChannelThenMicrophoneThenSpeakersOnce) {
  auto talk = std::make_shared<Talk>(session_, clock_, audio_);
  ASSERT_EQ(talk->open(), 0);
  answer_request();
  talk->check();
  ASSERT_NE(talk->channel, nullptr);
  std::vector<std::string> seen;
  audio_.on_call = [&](const std::string& call) {
    if (call == "capture_close") seen.push_back(talk->has_channel() ? "channel open" : "channel gone");
    seen.push_back(call);
  };
  // A second play, opened by the manager with its own audio, has its request waiting in
  // the session when both go.
  FakeAudio manager_audio;
  playtest::EventLog log;
  gw::PlayManager manager(log, manager_audio);
  auto other = std::make_shared<Talk>(session_, clock_, audio_);
  std::string id;
  ASSERT_EQ(manager.open_play(other, id), 0);
  EXPECT_EQ(manager_audio.calls, (std::vector<std::string>{"playback_open", "capture_open 1 G711A 0"}));
  manager.insert_play(talk);
  EXPECT_EQ(session_->queued(), 1u);
  EXPECT_EQ(manager.remove_session_plays(session_->id()), 0);
  EXPECT_EQ(session_->queued(), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"channel gone", "capture_close", "playback_close"}));
  EXPECT_EQ(manager_audio.count("capture_close"), 1);
  EXPECT_EQ(manager_audio.count("playback_close"), 1);
  audio_.captured = {frame(1)};
  EXPECT_EQ(talk->check(), -1);
  EXPECT_EQ(audio_.captured.size(), 1u);
  talk->close();
  EXPECT_EQ(seen.size(), 3u);
}

// Talks and calls opened, connected, sending and removed while the play thread runs them
// and a stand-in session thread answers: every microphone and speaker is closed exactly
// once; the sanitizers judge the rest.
TEST(TalkManagerTest, RemovalRacesTheCaptureAndThePlayThread) {
  FakeClock clock;
  FakeAudio audio;
  audio.endless_frame_size = 516;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log, audio);
  mgr.open();
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      session->answer_queued(0, relay_answer());
      std::this_thread::yield();
    }
  });
  std::vector<std::string> ids;
  int talks = 0, calls = 0;
  for (int i = 0; i < 120; ++i) {
    std::shared_ptr<gw::Play> p;
    if (i % 4) {
      p = std::make_shared<Talk>(session, clock, audio);
    } else {
      p = std::make_shared<Call>(session, clock, audio);
    }
    std::string id;
    ASSERT_EQ(mgr.open_play(p, id), 0);
    (i % 4 ? talks : calls) += 1;
    ids.push_back(id);
    if (i % 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 7)));
      mgr.remove_play(ids[ids.size() - 2]);
    }
  }
  EXPECT_EQ(mgr.remove_session_plays(session->id()), 0);
  done = true;
  answering.join();
  mgr.stop();
  EXPECT_EQ(mgr.play_count(), 0u);
  EXPECT_EQ(audio.count("capture_open 1 G711A 0"), talks + calls);
  EXPECT_EQ(audio.count("capture_close"), talks + calls);
  EXPECT_EQ(audio.count("playback_open"), talks);
  EXPECT_EQ(audio.count("playback_close"), talks);
}

// What brings a talk or call its next pass besides its channel: the microphone's
// descriptor while the play reads, the short interval with a library that offers none,
// and nothing once it has ended (its full queue would otherwise keep the thread awake) or
// closed.
TEST_F(TalkTest, TheMicrophoneWakesThePlayOnlyWhileItReads) {
  FakeAudio plain;  // no descriptor
  Call asked(session_, clock_, plain);
  ASSERT_EQ(asked.open(), 0);
  EXPECT_EQ(asked.source_wait().pace, gw::Wait::Pace::Soon);
  asked.close();

  audio_.ready_descriptor = true;
  Call call(session_, clock_, audio_);
  ASSERT_EQ(call.open(), 0);
  const int fd = audio_.capture_ready_fd(nullptr);
  const gw::Wait reading = call.source_wait();
  EXPECT_EQ(reading.pace, gw::Wait::Pace::Idle);
  EXPECT_EQ(reading.fd, fd);
  EXPECT_EQ(reading.events, POLLIN);

  answer_request();
  call.check();  // connected
  ASSERT_NE(call.channel, nullptr);
  call.channel->fail_with = 3;  // end of stream
  audio_.capture(frame(1));
  EXPECT_EQ(call.check(), 3);
  EXPECT_TRUE(call.ended());
  EXPECT_EQ(call.source_wait().fd, -1);
  EXPECT_EQ(call.source_wait().pace, gw::Wait::Pace::Idle);
  EXPECT_EQ(audio_.captured.size(), 1u);  // left unread
  call.close();
  EXPECT_EQ(call.source_wait().fd, -1);
}

// With the microphone's descriptor the play thread sleeps from one captured frame to the
// next: a connected talk whose channel is quiet takes one pass per frame, whenever the
// frames come, and none on the short interval (counted: a 10-ms pace would add passes in
// the 40 ms after each frame).
TEST(TalkManagerTest, OnePassPerCapturedFrame) {
  FakeClock clock;
  FakeAudio audio;
  audio.ready_descriptor = true;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log, audio);
  mgr.set_intervals(10ms, 60s);  // no slow tick in the count
  const int quiet = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(quiet, 0);
  auto talk = std::make_shared<Talk>(session, clock, audio);
  talk->channel_socket = quiet;
  std::string id;
  ASSERT_EQ(mgr.open_play(talk, id), 0);
  mgr.open();
  session->answer_queued(0, relay_answer());
  const auto until = [](auto pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;  // guards a hang only
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return talk->has_channel(); }));  // connected in the pass that made it
  // The wake-ups of the open and the answer are spent once no pass comes for 30 ms (a
  // late one on a loaded machine is the one pass the count allows beyond the frames).
  std::uint64_t before = mgr.passes();
  ASSERT_TRUE(until([&] {
    std::this_thread::sleep_for(30ms);
    const std::uint64_t now = mgr.passes();
    return std::exchange(before, now) == now;
  }));
  constexpr int kFrames = 8;
  for (int i = 1; i <= kFrames; ++i) {
    audio.capture(frame(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(until([&] { return talk->frames_sent() == static_cast<std::uint32_t>(i); }));
    std::this_thread::sleep_for(40ms);
  }
  const std::uint64_t passes = mgr.passes() - before;
  mgr.stop();
  EXPECT_GE(passes, static_cast<std::uint64_t>(kFrames));
  EXPECT_LE(passes, static_cast<std::uint64_t>(kFrames + 2));
  ASSERT_EQ(talk->sent.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(talk->sent[i].number, i + 1);
    EXPECT_EQ(talk->sent[i].bytes, frame(static_cast<std::uint8_t>(i + 1)));
  }
  mgr.remove_play(id);
  ::close(quiet);
}

// --- the sound of video plays --------------------------------------------------------------

class LiveVideo : public playtest::EventLog, public gw::Play_RealTime {
 public:
  LiveVideo(std::shared_ptr<gw::Session> s, FakeAudio& audio)
      : gw::Play_RealTime(std::move(s), *this, "PU", 0, 0, false) {
    set_audio(audio);
  }
};

class RecordedVideo : public playtest::EventLog, public gw::Play_Vod_DeviceFile {
 public:
  RecordedVideo(std::shared_ptr<gw::Session> s, FakeAudio& audio)
      : gw::Play_Vod_DeviceFile(std::move(s), *this, "PU", "/rec/a.mp4") {
    set_audio(audio);
  }
};

TEST_F(TalkTest, LiveVideoIsMutedUntilSwitchedOnAndRecordedVideoPlaysAtOnce) {
  FakeChannel channel("a", 1, "t", 0);
  const auto audio = frame(2, 80), video = frame(1, 80);

  LiveVideo live(session_, audio_);
  ASSERT_EQ(live.open(), 0);
  EXPECT_EQ(audio_.calls, std::vector<std::string>{"playback_open"});
  live.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true);
  EXPECT_TRUE(audio_.pumped.empty());
  live.set_audio_enabled(true);
  live.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true);
  live.on_frame(channel, WBT_FRAME_VIDEO, video.data(), 80, true);
  EXPECT_EQ(audio_.pumped.size(), 1u);
  live.set_audio_enabled(false);
  live.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true);
  EXPECT_EQ(audio_.pumped.size(), 1u);
  live.close();
  live.close();
  EXPECT_EQ(audio_.count("playback_close"), 1);

  FakeAudio vod_audio;
  RecordedVideo vod(session_, vod_audio);
  ASSERT_EQ(vod.open(), 0);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true), 0);
  EXPECT_EQ(vod_audio.pumped.size(), 1u);
  vod.close();
  EXPECT_EQ(vod_audio.count("playback_close"), 1);
}

TEST_F(TalkTest, VideoWithoutSpeakersStillOpensAndStreams) {
  audio_.playback_result = -4;
  LiveVideo live(session_, audio_);
  ASSERT_EQ(live.open(), 0);
  EXPECT_EQ(session_->queued(), 1u);  // the stream is asked for all the same
  live.set_audio_enabled(true);
  FakeChannel channel("a", 1, "t", 0);
  const auto audio = frame(2, 80);
  EXPECT_EQ(live.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true), 0);
  EXPECT_TRUE(audio_.pumped.empty());
  live.close();
  EXPECT_EQ(audio_.calls, std::vector<std::string>{"playback_open"});  // nothing to close
}

// A recording's audio frames take no step of the picture pacing: at speed 1 the pictures
// come 40 ms apart and the sound between them passes at once.
TEST_F(TalkTest, RecordedSoundIsNotPacedAsPictures) {
  RecordedVideo vod(session_, audio_);
  vod.set_clock(clock_.fn());
  ASSERT_EQ(vod.open(), 0);
  FakeChannel channel("a", 1, "t", 0);
  const auto audio = frame(2, 80), video = frame(1, 80);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_VIDEO, video.data(), 80, true), 0);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true), 0);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_AUDIO, audio.data(), 80, true), 0);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_VIDEO, video.data(), 80, true), 1);  // not yet due
  clock_.advance(40ms);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_VIDEO, video.data(), 80, true), 0);
  EXPECT_EQ(vod.on_frame(channel, WBT_FRAME_VIDEO, video.data(), 80, true), 1);
  EXPECT_EQ(audio_.pumped.size(), 2u);
  vod.close();
}

}  // namespace
