// Plays and the play manager: ready queue and pool, where a stream connection starts,
// PlayEvent texts, retries on the injected clock, request generations, ownership.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "play/play_manager.h"
#include "play/play_video.h"
#include "play_fixture.h"

namespace {

using namespace std::chrono_literals;
using gw::Play;
using gw::PlayBuffer;
using playtest::FakeChannel;
using playtest::FakeClock;
using playtest::ManualSession;

std::string relay_answer(const std::string& ip = "10.0.0.9", int port = 9000, const std::string& token = "TK") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\">"
         "<Res Error=\"0\"><Param IP=\"" +
         ip + "\" Port=\"" + std::to_string(port) + "\" Token=\"" + token + "\"/></Res></C></M>";
}

// A live play whose channel, events and clock the test controls.
class TestLive : public playtest::EventLog, public gw::Play_RealTime {
 public:
  TestLive(std::shared_ptr<gw::Session> s, FakeClock& clock)
      : gw::Play_RealTime(std::move(s), *this, "PU-1", 0, 0, false) {
    set_clock(clock.fn());
  }
  int open_result = 0;
  FakeChannel* channel = nullptr;
  std::string channel_address;
  std::vector<std::uint8_t> header = {'F', 'L', 'V'};

 protected:
  std::unique_ptr<gw::WBTChannel> make_channel(const std::string& address, int port,
                                               const std::string& token) override {
    auto base = gw::Play_RealTime::make_channel(address, port, token);  // applies a fixed address
    channel_address = base->address();
    auto ch = std::make_unique<FakeChannel>(address, port, token, open_result);
    channel = ch.get();
    return ch;
  }
  std::vector<std::uint8_t> stream_header() override { return header; }
};

std::string event(const Play& p, int status, int error) {
  return "<M Type=\"PlayEvent\" PlayID=\"" + p.id() + "\" Status=\"" + std::to_string(status) + "\" Error=\"" +
         std::to_string(error) + "\"></M>";
}

std::unique_ptr<PlayBuffer> buffer(std::uint8_t tag, bool key = false, bool start = false) {
  auto b = std::make_unique<PlayBuffer>();
  b->data[0] = tag;
  b->length = 1;
  b->key = key;
  b->stream_start = start;
  return b;
}

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<ManualSession>();
    play_ = std::make_shared<TestLive>(session_, clock_);
    ASSERT_EQ(play_->id().size(), 32u);
  }
  void TearDown() override {
    if (play_) play_->close();
  }
  // Opens the play and answers its first request.
  void open_and_answer(int error = 0, const std::string& response = relay_answer()) {
    ASSERT_EQ(play_->open(), 0);
    auto taken = session_->take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NE(taken[0].request->request.find("C_SCHEDULER_StartStream"), std::string::npos);
    playtest::answer(taken[0], error, response);
  }
  FakeClock clock_;
  std::shared_ptr<ManualSession> session_;
  std::shared_ptr<TestLive> play_;
};

TEST_F(PlayTest, LiveQueueKeepsSixAndResumesAtAKeyPicture) {
  play_->attach_stream();
  play_->push_playload_frame(buffer(0, true, true));  // the stream's start
  for (std::uint8_t i = 1; i < 6; ++i) play_->push_playload_frame(buffer(i, i == 3));
  EXPECT_EQ(play_->ready_buffers(), 6u);
  play_->push_playload_frame(buffer(6));
  EXPECT_EQ(play_->ready_buffers(), 6u);  // the oldest went
  // The start was dropped: the header bytes go first, then the next key picture (3).
  auto b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->data.begin(), b->data.begin() + static_cast<long>(b->length)), "FLV");
  b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data[0], 3);
  for (std::uint8_t want : {4, 5, 6}) {
    b = play_->pop_ready();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data[0], want);
    play_->return_buffer(std::move(b));
  }
  EXPECT_FALSE(play_->pop_ready());

  // A drop on a running connection skips to the next key picture without a header.
  for (std::uint8_t i = 10; i < 17; ++i) play_->push_playload_frame(buffer(i, i == 12));
  b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data[0], 12);
}

TEST_F(PlayTest, NewAttachGetsTheHeaderFirstUnlessTheStreamStartIsQueued) {
  play_->push_playload_frame(buffer(1, true, true));
  auto b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data[0], 1);  // carries its own header
  play_->push_playload_frame(buffer(2));
  play_->push_playload_frame(buffer(3, true));
  play_->attach_stream();  // a second connection takes the stream over
  b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->stream_start);
  EXPECT_EQ(b->length, 3u);
  b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data[0], 3);
  // Returned buffers are pooled and cleared.
  play_->return_buffer(std::move(b));
  ASSERT_EQ(play_->free_buffers(), 1u);
  auto f = play_->get_free_buffer();
  EXPECT_EQ(f->length, 0u);
  EXPECT_FALSE(f->key);
  EXPECT_EQ(f->data.size(), PlayBuffer::kInitialCapacity);
}

TEST_F(PlayTest, PoolHoldsAtMostTheQueueLimitAndNoOutsizedBuffer) {
  // A buffer that grew for a picture beyond 512 KiB goes back to the heap.
  auto big = play_->get_free_buffer();
  big->data.assign(PlayBuffer::kInitialCapacity + 1, 0);
  play_->return_buffer(std::move(big));
  EXPECT_EQ(play_->free_buffers(), 0u);
  for (int i = 0; i < 9; ++i) play_->return_buffer(std::make_unique<PlayBuffer>());
  EXPECT_EQ(play_->free_buffers(), Play::kQueueLimit);
  // A play whose every picture is larger (decoded pictures) keeps buffers of that size.
  while (play_->free_buffers() > 0) play_->get_free_buffer();
  play_->keep_buffers_of(3 << 20);
  play_->return_buffer(std::make_unique<PlayBuffer>(3 << 20));
  play_->return_buffer(std::make_unique<PlayBuffer>((3 << 20) + 1));
  ASSERT_EQ(play_->free_buffers(), 1u);
  EXPECT_EQ(play_->get_free_buffer()->data.size(), std::size_t{3} << 20);
}

TEST_F(PlayTest, UnattachedLivePlayKeepsOnlyTheLatestKeyPicture) {
  // Nobody watches: a key picture replaces what was queued, and stays only until an inter
  // picture after it is let go (the stream could no longer begin there whole).
  for (std::uint8_t i = 1; i <= 21; ++i) play_->push_playload_frame(buffer(i, i % 10 == 1));
  EXPECT_EQ(play_->ready_buffers(), 1u);
  play_->push_playload_frame(buffer(22));
  EXPECT_EQ(play_->ready_buffers(), 0u);
  play_->push_playload_frame(buffer(31, true));
  // The first connection gets the header bytes, that key picture, then the stream as it goes.
  play_->attach_stream();
  for (std::uint8_t i = 32; i <= 33; ++i) play_->push_playload_frame(buffer(i));
  auto b = play_->pop_ready();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->stream_start);
  EXPECT_EQ(std::string(b->data.begin(), b->data.begin() + static_cast<long>(b->length)), "FLV");
  for (std::uint8_t want : {31, 32, 33}) {
    b = play_->pop_ready();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data[0], want);
  }
  EXPECT_LE(play_->free_buffers(), Play::kQueueLimit);
}

TEST_F(PlayTest, RecordedPlaysNeverDrop) {
  playtest::EventLog log;
  gw::Play_Vod_DeviceFile vod(session_, log, "PU", "/a.mp4");
  for (std::uint8_t i = 0; i < 10; ++i) vod.push_playload_frame(buffer(i, i == 0, i == 0));
  EXPECT_EQ(vod.ready_buffers(), 10u);
  vod.requeue_all();
  EXPECT_EQ(vod.ready_buffers(), 0u);
  EXPECT_EQ(vod.free_buffers(), Play::kQueueLimit);
  vod.close();
}

TEST_F(PlayTest, ChannelLifecycleEventsAndRetryDelay) {
  // A failed first request is asked again on the next check...
  open_and_answer(33, "");
  EXPECT_EQ(play_->check(), 0);
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 4, 33)});
  play_->events.clear();
  EXPECT_EQ(play_->check(), 0);
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 1, 0)});
  auto taken = session_->take();
  ASSERT_EQ(taken.size(), 1u);
  playtest::answer(taken[0], 0, relay_answer());
  play_->events.clear();
  EXPECT_EQ(play_->check(), 0);  // makes the channel from the answer, connects
  ASSERT_NE(play_->channel, nullptr);
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 2, 0)});

  // ...a failed channel only 4 s after the failure, announced by PlayEvent 1.
  play_->channel->fail_with = -9;
  EXPECT_EQ(play_->check(), -9);
  EXPECT_FALSE(play_->has_channel());
  EXPECT_EQ(play_->events.back(), event(*play_, 4, -9));
  play_->events.clear();
  clock_.advance(3999ms);
  EXPECT_EQ(play_->check(), 0);
  EXPECT_EQ(session_->queued(), 0u);
  EXPECT_TRUE(play_->events.empty());
  clock_.advance(1ms);
  EXPECT_EQ(play_->check(), 0);
  EXPECT_EQ(session_->queued(), 1u);
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 1, 0)});
  // A platform error on the retry waits for the delay as well.
  taken = session_->take();
  playtest::answer(taken[0], 33, "");
  play_->check();
  clock_.advance(3s);
  play_->check();
  EXPECT_EQ(session_->queued(), 0u);
  clock_.advance(1s);
  play_->check();
  EXPECT_EQ(session_->queued(), 1u);
}

TEST_F(PlayTest, EndOfStreamGivesOneEventAndNoRetry) {
  open_and_answer();
  play_->check();
  play_->channel->fail_with = 3;
  EXPECT_EQ(play_->check(), 3);
  EXPECT_TRUE(play_->ended());
  for (int i = 0; i < 5; ++i) {
    clock_.advance(5s);
    EXPECT_EQ(play_->check(), -1);
  }
  EXPECT_EQ(session_->queued(), 0u);
  int eos = 0;
  for (auto& e : play_->events) eos += e == event(*play_, 3, 3);
  EXPECT_EQ(eos, 1);
  EXPECT_EQ(play_->events.back(), event(*play_, 3, 3));
  // Paused and resumed, an ended live play stays ended and asks for nothing.
  EXPECT_EQ(play_->pause(), 0);
  EXPECT_EQ(play_->resume(), 0);
  EXPECT_EQ(play_->state(), gw::PlayState::Ended);
  EXPECT_EQ(session_->queued(), 0u);
}

// A frame is charged to the play's page before the channel holds it (twice its length),
// the page's own queues making room first: a frame that fits the share grows the charge,
// one byte more ends the play with one PlayEvent 4, error -1, no retry, and everything
// given back.
TEST_F(PlayTest, AFrameIsChargedBeforeTheChannelHoldsItAndPastTheShareEndsThePlay) {
  using gw::MemoryBudget;
  constexpr std::size_t kFrame = 1 << 20;
  MemoryBudget budget(64 * kFrame, MemoryBudget::channel_bytes(kFrame));
  auto account = budget.account("https://page.example");
  int sheds = 0;
  play_->set_budget(account, [&sheds] { ++sheds; });
  ASSERT_EQ(play_->admit(), 0);
  open_and_answer();
  EXPECT_EQ(play_->check(), 0);
  ASSERT_NE(play_->channel, nullptr);
  play_->channel->grow = {kFrame / 2, kFrame};
  EXPECT_EQ(play_->check(), 0);
  EXPECT_EQ(account->held(), MemoryBudget::channel_bytes(kFrame)) << "the share's edge is let in";
  EXPECT_EQ(sheds, 0);
  play_->events.clear();
  play_->channel->grow = {kFrame + 1};
  EXPECT_EQ(play_->check(), -1);
  EXPECT_EQ(sheds, 1) << "the page's queues make room first";
  EXPECT_TRUE(play_->ended());
  EXPECT_FALSE(play_->has_channel());
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 4, -1)});
  EXPECT_EQ(account->held(), 0u);
  clock_.advance(5s);
  EXPECT_EQ(play_->check(), -1);
  EXPECT_EQ(session_->queued(), 0u) << "not asked for again";
}

TEST_F(PlayTest, UnreadableAnswerAndFailedOpenAreAnnounced) {
  play_->open_result = -6;
  open_and_answer(0, "<not xml");
  play_->check();
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 4, -1102)});
  EXPECT_FALSE(play_->requested());
  play_->check();  // retried at once
  auto taken = session_->take();
  ASSERT_EQ(taken.size(), 1u);
  playtest::answer(taken[0], 0, relay_answer());
  play_->events.clear();
  play_->check();
  EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 4, -6)});
  EXPECT_FALSE(play_->has_channel());
}

// A relay's answer is checked before a channel is made of it, as a download's is.
TEST_F(PlayTest, AnswersNamingNoUsableRelayFailWithoutAChannel) {
  const std::string long_token(64, 'k');
  for (const std::string& answer : {relay_answer("10.0.0.9", 0), relay_answer("10.0.0.9", 65536),
                                    relay_answer("10.0.0.9", -5), relay_answer("10.0.0.9", 9000, long_token)}) {
    play_ = std::make_shared<TestLive>(session_, clock_);
    open_and_answer(0, answer);
    play_->check();
    EXPECT_EQ(play_->events, std::vector<std::string>{event(*play_, 4, -1102)}) << answer;
    EXPECT_EQ(play_->channel, nullptr) << answer;
    play_->close();
  }
}

TEST_F(PlayTest, FixedAddressSessionReplacesTheRelayAddress) {
  session_->set_fixed("192.0.2.7");
  open_and_answer();
  play_->check();
  EXPECT_EQ(play_->channel_address, "192.0.2.7");
}

TEST_F(PlayTest, AnswerOvertakenByPauseIsDroppedAndResumeActsOnlyWhenPaused) {
  ASSERT_EQ(play_->open(), 0);
  auto first = session_->take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(play_->resume(), 0);  // not paused: nothing is sent
  EXPECT_EQ(session_->queued(), 0u);
  EXPECT_EQ(play_->pause(), 0);
  playtest::answer(first[0], 0, relay_answer());  // arrives late
  for (int i = 0; i < 3; ++i) {
    clock_.advance(5s);
    play_->check();
  }
  EXPECT_FALSE(play_->has_channel());
  EXPECT_EQ(session_->queued(), 0u);  // paused: no retry either
  EXPECT_EQ(play_->resume(), 0);
  auto second = session_->take();
  ASSERT_EQ(second.size(), 1u);
  playtest::answer(second[0], 0, relay_answer());
  play_->check();
  EXPECT_TRUE(play_->has_channel());
}

TEST_F(PlayTest, CloseCancelsRequestsAndLateAnswersAreIgnored) {
  ASSERT_EQ(play_->open(), 0);
  auto taken = session_->take();
  ASSERT_EQ(taken.size(), 1u);
  play_->close();
  playtest::answer(taken[0], 0, relay_answer());
  EXPECT_EQ(play_->check(), -1);
  EXPECT_FALSE(play_->has_channel());
  // A request queued and not yet sent is forgotten by the session.
  auto other = std::make_shared<TestLive>(session_, clock_);
  ASSERT_EQ(other->open(), 0);
  EXPECT_EQ(session_->queued(), 1u);
  other->close();
  EXPECT_EQ(session_->queued(), 0u);
}

TEST(PlayManagerTest, MapOperationsAndSessionRemoval) {
  FakeClock clock;
  auto s1 = std::make_shared<ManualSession>();
  auto s2 = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  auto a = std::make_shared<TestLive>(s1, clock);
  auto b = std::make_shared<TestLive>(s1, clock);
  auto c = std::make_shared<TestLive>(s2, clock);
  for (auto& p : {a, b, c}) {
    ASSERT_EQ(p->open(), 0);
    mgr.insert_play(p);
  }
  EXPECT_EQ(mgr.play_count(), 3u);
  std::unique_ptr<PlayBuffer> out;
  EXPECT_EQ(mgr.pop_ready_buffer("nope", out), -1);
  EXPECT_EQ(mgr.pop_ready_buffer(a->id(), out), 1);
  a->push_playload_frame(buffer(7, true, true));
  EXPECT_EQ(mgr.pop_ready_buffer(a->id(), out), 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data[0], 7);
  EXPECT_EQ(mgr.attach_stream("nope"), -1);
  EXPECT_EQ(mgr.attach_stream(a->id()), 0);

  // Plays whose answers are awaited need nothing until an answer wakes the thread: the
  // pause is the slow tick.
  int sleep_ms = 0;
  EXPECT_EQ(mgr.run(sleep_ms), 0);
  EXPECT_EQ(sleep_ms, 1000);

  EXPECT_EQ(mgr.remove_session_plays(s1->id()), 0);
  EXPECT_EQ(mgr.play_count(), 1u);
  EXPECT_EQ(mgr.get_play(a->id()), nullptr);
  EXPECT_EQ(mgr.get_play(c->id()), c);
  EXPECT_EQ(s1->queued(), 0u);  // the removed plays' requests are gone
  EXPECT_EQ(s2->queued(), 1u);
  EXPECT_EQ(mgr.remove_play(c->id()), 0);
  EXPECT_EQ(mgr.remove_play(c->id()), -1);
  EXPECT_EQ(mgr.run(sleep_ms), 0);
  // Until the next slow tick, a second at most after the last.
  EXPECT_GT(sleep_ms, 0);
  EXPECT_LE(sleep_ms, 1000);
}

// The play thread sleeps until it is woken: with its pass interval and slow tick stretched
// to an hour, the platform's answer alone wakes it to make the play's channel, and a play
// that waits for its answer makes it pass no more.
TEST(PlayManagerTest, AnAnswerWakesThePlayThread) {
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  mgr.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  auto play = std::make_shared<TestLive>(session, clock);
  ASSERT_EQ(play->open(), 0);
  mgr.open();
  mgr.insert_play(play);
  auto wait = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + 30s;  // guards a hang only
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait([&] { return mgr.passes() >= 1; }));
  std::this_thread::sleep_for(50ms);
  const auto quiet = mgr.passes();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet, mgr.passes());  // waiting for its answer, the play needs no pass
  session->answer_queued(0, relay_answer());
  EXPECT_TRUE(wait([&] { return play->has_channel(); }));
  mgr.stop();
}

// Waits for `done` (the limit only guards a hang).
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return done();
}

// A play of the manager with its channel made, connected and waiting on `fd` (-1: none).
std::shared_ptr<TestLive> play_with_channel(gw::PlayManager& mgr, const std::shared_ptr<ManualSession>& session,
                                            FakeClock& clock, int fd = -1) {
  auto play = std::make_shared<TestLive>(session, clock);
  EXPECT_EQ(play->open(), 0);
  EXPECT_EQ(mgr.insert_play(play), 0);
  session->answer_queued(0, relay_answer());
  play->check();  // makes the channel from the answer and connects it
  EXPECT_NE(play->channel, nullptr);
  if (play->channel) play->channel->socket_fd = fd;
  return play;
}

// How many turns each play's channel has had.
std::vector<int> channel_runs(const std::vector<std::shared_ptr<TestLive>>& plays) {
  std::vector<int> r;
  for (auto& p : plays) r.push_back(p->channel->runs.load());
  return r;
}

// Makes an eventfd readable, and empties it again.
void poke(int fd) {
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}
void drain(int fd) {
  std::uint64_t count = 0;
  ASSERT_EQ(::read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
}

// The page steers and stops a play while the play thread is inside the play's channel: the
// HTTP thread's calls return at once, and the play thread does what they asked right after
// its turn.
TEST(PlayManagerTest, SteeringAndStoppingInAPlaysTurnWaitForNoChannelRead) {
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  mgr.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  for (const bool stop : {false, true}) {
    auto play = play_with_channel(mgr, session, clock);
    ASSERT_NE(play->channel, nullptr);
    std::atomic<bool> in_read{false}, release{false}, channel_closed{false}, asked{false};
    play->channel->on_run = [&] {
      in_read = true;
      while (!release) std::this_thread::sleep_for(1ms);
    };
    play->channel->on_close = [&] { channel_closed = true; };
    std::thread play_thread([&] {
      int sleep_ms = 0;
      mgr.run(sleep_ms);
    });
    ASSERT_TRUE(eventually([&] { return in_read.load(); }));
    std::thread http_thread([&] {
      if (stop) {
        EXPECT_EQ(mgr.remove_play(play->id()), 0);
      } else {
        EXPECT_EQ(play->pause(), 0);
      }
      asked = true;
    });
    // Answered while the channel's read still holds the play thread.
    EXPECT_TRUE(eventually([&] { return asked.load(); }));
    EXPECT_FALSE(channel_closed);
    release = true;
    play_thread.join();
    http_thread.join();
    // Right after the turn the play thread did it: the channel is gone either way.
    EXPECT_TRUE(channel_closed);
    EXPECT_FALSE(play->has_channel());
    if (stop) {
      EXPECT_EQ(mgr.get_play(play->id()), nullptr);
    } else {
      EXPECT_EQ(play->state(), gw::PlayState::Paused);
      mgr.remove_play(play->id());
    }
  }
}

// A pass gives a turn to the plays whose socket is ready or whose last turn left work, and
// to no other: a play fed a byte now and then costs nothing while it waits, and one that
// always has more gets one turn per pass beside the others.
TEST(PlayManagerTest, APassGivesTurnsOnlyToPlaysWithSomethingToDo) {
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  mgr.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  std::vector<int> fds;
  std::vector<std::shared_ptr<TestLive>> plays;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    plays.push_back(play_with_channel(mgr, session, clock, fds.back()));
    ASSERT_NE(plays.back()->channel, nullptr);
  }
  int sleep_ms = 0;
  mgr.run(sleep_ms);  // the first pass is the slow tick: every play
  auto runs = [&] { return channel_runs(plays); };
  std::vector<int> before = runs();
  for (int i = 0; i < 3; ++i) mgr.run(sleep_ms);
  EXPECT_EQ(before, runs());  // nothing ready: no turn
  EXPECT_GT(sleep_ms, 1000);

  poke(fds[1]);
  mgr.run(sleep_ms);
  std::vector<int> after = runs();
  EXPECT_EQ((std::vector<int>{before[0], before[1] + 1, before[2]}), after);

  // Play 0 always has more (as its turn's end tells once its socket has brought it one);
  // play 1's socket stays ready: a turn each, pass after pass.
  plays[0]->channel->more = true;
  poke(fds[0]);
  mgr.run(sleep_ms);
  drain(fds[0]);
  before = runs();
  for (int i = 0; i < 5; ++i) mgr.run(sleep_ms);
  EXPECT_EQ((std::vector<int>{before[0] + 5, before[1] + 5, before[2]}), runs());
  EXPECT_EQ(sleep_ms, 0);
  for (auto& p : plays) mgr.remove_play(p->id());
  for (int fd : fds) ::close(fd);
}

// Plays come and go between passes, one of the new ones on the socket number of one that
// went: each play is woken by its own socket and by no other's.
TEST(PlayManagerTest, PlaysThatComeAndGoAreEachWatchedOnTheirOwnSocket) {
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  mgr.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  std::vector<int> fds;
  std::vector<std::shared_ptr<TestLive>> plays;
  auto add = [&](int fd) {
    fds.push_back(fd);
    plays.push_back(play_with_channel(mgr, session, clock, fd));
    ASSERT_NE(plays.back()->channel, nullptr);
  };
  for (int i = 0; i < 4; ++i) add(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  int sleep_ms = 0;
  mgr.run(sleep_ms);
  mgr.run(sleep_ms);

  // The second and the last go; a new play takes the second's socket number, another comes.
  const int reused = fds[1];
  for (std::size_t gone : {std::size_t{3}, std::size_t{1}}) {
    ASSERT_EQ(mgr.remove_play(plays[gone]->id()), 0);
    if (fds[gone] != reused) ::close(fds[gone]);
    plays.erase(plays.begin() + static_cast<std::ptrdiff_t>(gone));
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  const int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(::dup3(fresh, reused, O_CLOEXEC), reused);
  ::close(fresh);
  add(reused);
  add(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  for (int fd : fds) ASSERT_GE(fd, 0);
  mgr.run(sleep_ms);  // the new plays' first turns
  mgr.run(sleep_ms);

  for (std::size_t i = 0; i < plays.size(); ++i) {
    std::vector<int> expected = channel_runs(plays);
    ++expected[i];
    poke(fds[i]);
    mgr.run(sleep_ms);
    EXPECT_EQ(expected, channel_runs(plays)) << "play " << i;
    drain(fds[i]);
  }
  for (auto& p : plays) mgr.remove_play(p->id());
  for (int fd : fds) ::close(fd);
}

TEST(PlayManagerTest, OneSessionHasAtMostSixtyFourPlays) {
  FakeClock clock;
  auto s1 = std::make_shared<ManualSession>();
  auto s2 = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  std::vector<std::shared_ptr<TestLive>> plays;
  for (std::size_t i = 0; i < gw::PlayManager::kMaxSessionPlays; ++i) {
    plays.push_back(std::make_shared<TestLive>(s1, clock));
    ASSERT_EQ(mgr.insert_play(plays.back()), 0) << i;
  }
  EXPECT_EQ(gw::PlayManager::kMaxSessionPlays, 64u);
  EXPECT_FALSE(mgr.has_room(s1->id()));
  auto extra = std::make_shared<TestLive>(s1, clock);
  EXPECT_EQ(mgr.insert_play(extra), -1);
  std::string id;
  EXPECT_EQ(mgr.create_realtime_play(s1, "PU", 0, 0, "", id), -1);
  EXPECT_EQ(s1->queued(), 0u);  // refused before any request went out
  // Another session is not concerned, and a place freed is a place again.
  EXPECT_EQ(mgr.create_realtime_play(s2, "PU", 0, 0, "", id), 0);
  EXPECT_EQ(mgr.remove_play(plays.front()->id()), 0);
  EXPECT_EQ(mgr.insert_play(extra), 0);
  EXPECT_EQ(mgr.play_count(), gw::PlayManager::kMaxSessionPlays + 1);
  EXPECT_EQ(mgr.remove_session_plays(s1->id()), 0);
  EXPECT_TRUE(mgr.has_room(s1->id()));
  EXPECT_EQ(mgr.play_count(), 1u);
}

TEST(PlayManagerTest, PlaysOfAllSessionsAreCapped) {
  FakeClock clock;
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  std::vector<std::shared_ptr<ManualSession>> sessions;
  std::vector<std::shared_ptr<TestLive>> plays;
  for (std::size_t i = 0; i < gw::PlayManager::kMaxPlays; ++i) {
    if (i % gw::PlayManager::kMaxSessionPlays == 0) sessions.push_back(std::make_shared<ManualSession>());
    plays.push_back(std::make_shared<TestLive>(sessions.back(), clock));
    ASSERT_EQ(mgr.insert_play(plays.back()), 0) << i;
  }
  auto fresh = std::make_shared<ManualSession>();
  EXPECT_FALSE(mgr.has_room(fresh->id()));
  std::string id;
  EXPECT_EQ(mgr.create_realtime_play(fresh, "PU", 0, 0, "", id), -1);
  EXPECT_EQ(fresh->queued(), 0u);
  EXPECT_EQ(mgr.remove_play(plays.back()->id()), 0);
  EXPECT_EQ(mgr.create_realtime_play(fresh, "PU", 0, 0, "", id), 0);
}

// One requester (the origin its sessions logged in from) holds at most a quarter of the
// plays across all its sessions; another origin still starts its own, and a local program
// (no requester) is held to the totals alone.
TEST(PlayManagerTest, PlaysOfOneRequesterAreCappedAcrossItsSessions) {
  FakeClock clock;
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  auto session_of = [](const std::string& requester) {
    auto s = std::make_shared<ManualSession>();
    gw::LoginParams login;
    login.requester = requester;
    s->set_login(login);
    return s;
  };
  const std::string hostile = "https://hostile.example";
  std::vector<std::shared_ptr<ManualSession>> sessions = {session_of(hostile), session_of(hostile)};
  std::vector<std::shared_ptr<TestLive>> plays;
  ASSERT_EQ(gw::PlayManager::kMaxRequesterPlays, gw::PlayManager::kMaxPlays / 4);
  for (std::size_t i = 0; i < gw::PlayManager::kMaxRequesterPlays; ++i) {
    plays.push_back(std::make_shared<TestLive>(sessions[i % 2], clock));
    ASSERT_EQ(mgr.insert_play(plays.back()), 0) << i;  // the last one accepted at i = 63
  }
  // The first refused: from either session, or a new one of the same origin.
  auto third = session_of(hostile);
  EXPECT_FALSE(mgr.has_room(third->id(), hostile));
  EXPECT_EQ(mgr.insert_play(std::make_shared<TestLive>(sessions[0], clock)), -1);
  std::string id;
  EXPECT_EQ(mgr.create_realtime_play(third, "PU", 0, 0, "", id), -1);
  EXPECT_EQ(third->queued(), 0u);  // refused before any request went out

  auto user = session_of("http://user.example:8080");
  EXPECT_TRUE(mgr.has_room(user->id(), "http://user.example:8080"));
  EXPECT_EQ(mgr.create_realtime_play(user, "PU", 0, 0, "", id), 0);
  // A local program takes past a quarter.
  auto local = session_of("");
  for (std::size_t i = 0; i < gw::PlayManager::kMaxRequesterPlays; ++i) {
    ASSERT_EQ(mgr.insert_play(std::make_shared<TestLive>(local, clock)), 0) << i;
  }
  auto local2 = session_of("");
  EXPECT_EQ(mgr.insert_play(std::make_shared<TestLive>(local2, clock)), 0);

  // A play that goes, or a session's plays that go, give the requester its places back.
  EXPECT_EQ(mgr.remove_play(plays.front()->id()), 0);
  EXPECT_EQ(mgr.create_realtime_play(third, "PU", 0, 0, "", id), 0);
  EXPECT_EQ(mgr.insert_play(std::make_shared<TestLive>(third, clock)), -1);
  EXPECT_EQ(mgr.remove_session_plays(sessions[1]->id()), 0);
  EXPECT_TRUE(mgr.has_room(third->id(), hostile));
}

// Every buffer a play holds for its reader counts in the manager's total, queued or lent to
// the connection. Past the total the longest queue drops to its latest key picture, and
// when lent buffers alone fill the total, queues go whole; all of it comes back once the
// buffers go.
TEST(PlayManagerTest, BuffersPastTheBudgetAreShedFromTheLongestQueues) {
  constexpr std::size_t kBuf = PlayBuffer::kInitialCapacity;
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log, gw::AudioLibrary::system(), 8 * kBuf);
  auto slow = std::make_shared<TestLive>(session, clock);
  auto fast = std::make_shared<TestLive>(session, clock);
  for (auto& p : {slow, fast}) {
    ASSERT_EQ(mgr.insert_play(p), 0);
    p->attach_stream();
  }
  slow->push_playload_frame(buffer(0, true, true));
  for (std::uint8_t i = 1; i < 6; ++i) slow->push_playload_frame(buffer(i, i == 3));
  fast->push_playload_frame(buffer(20, true, true));
  EXPECT_EQ(mgr.budget().held(), 7 * kBuf);
  for (std::uint8_t i = 21; i < 23; ++i) fast->push_playload_frame(buffer(i));
  // 9 buffers: the slow play drops to its key picture 3, the fast one keeps its three.
  EXPECT_EQ(slow->ready_buffers(), 3u);
  EXPECT_EQ(fast->ready_buffers(), 3u);
  EXPECT_EQ(mgr.budget().held(), 6 * kBuf);
  // Its stream start went: the header bytes first, then key picture 3.
  std::vector<std::unique_ptr<PlayBuffer>> lent;
  while (auto b = slow->pop_ready()) lent.push_back(std::move(b));
  ASSERT_EQ(lent.size(), 4u);
  EXPECT_EQ(lent[0]->data[0], 'F');
  EXPECT_EQ(lent[1]->data[0], 3);
  while (auto b = fast->pop_ready()) lent.push_back(std::move(b));
  // Lent buffers count until they come back.
  EXPECT_EQ(mgr.budget().held(), 7 * kBuf);
  fast->push_playload_frame(buffer(40, true));
  fast->push_playload_frame(buffer(41, true));
  EXPECT_EQ(fast->ready_buffers(), 1u);  // down to its latest key picture
  fast->push_playload_frame(buffer(42));
  EXPECT_EQ(fast->ready_buffers(), 0u);  // that is not enough: the queue goes whole
  EXPECT_EQ(mgr.budget().held(), 7 * kBuf);
  for (auto& l : lent) slow->return_buffer(std::move(l));
  EXPECT_EQ(slow->free_buffers(), 5u);
  EXPECT_EQ(mgr.budget().held(), 5 * kBuf);
  EXPECT_EQ(mgr.remove_session_plays(session->id()), 0);
  EXPECT_EQ(mgr.budget().held(), 0u);
}

// Past the total the plays that hold most shed first: the longer queue drops to its latest
// key picture and that is enough, so the shorter one keeps all it holds.
TEST(PlayManagerTest, TheLongestQueueIsShedFirst) {
  constexpr std::size_t kBuf = PlayBuffer::kInitialCapacity;
  FakeClock clock;
  auto session = std::make_shared<ManualSession>();
  playtest::EventLog log;
  gw::PlayManager mgr(log, gw::AudioLibrary::system(), 8 * kBuf);
  auto slow = std::make_shared<TestLive>(session, clock);
  auto fast = std::make_shared<TestLive>(session, clock);
  for (auto& p : {slow, fast}) {
    ASSERT_EQ(mgr.insert_play(p), 0);
    p->attach_stream();
  }
  slow->push_playload_frame(buffer(0, true, true));
  for (std::uint8_t i = 1; i < 6; ++i) slow->push_playload_frame(buffer(i, i == 4));
  fast->push_playload_frame(buffer(20, true, true));
  fast->push_playload_frame(buffer(21, true));
  EXPECT_EQ(mgr.budget().held(), 8 * kBuf);
  fast->push_playload_frame(buffer(22));  // one past the total
  EXPECT_EQ(slow->ready_buffers(), 2u) << "the longest queue went down to its key picture 4";
  EXPECT_EQ(fast->ready_buffers(), 3u) << "the shorter one was not touched";
  EXPECT_EQ(mgr.budget().held(), 5 * kBuf);
  EXPECT_EQ(mgr.remove_session_plays(session->id()), 0);
}

std::shared_ptr<ManualSession> session_of(const std::string& requester) {
  auto s = std::make_shared<ManualSession>();
  gw::LoginParams login;
  login.requester = requester;
  s->set_login(login);
  return s;
}

// Plays are charged to the page that asked before they open: a page at its share is
// refused with -1 and nothing is asked of its platform, another page still starts its
// plays, and a play that goes gives its room back. Past the share a page's queues are
// shed while another page's are kept.
TEST(PlayManagerTest, EachRequesterStartsPlaysWithinItsShare) {
  using gw::MemoryBudget;
  constexpr std::size_t kPlay = MemoryBudget::kChannelBytes;
  constexpr std::size_t kBuf = PlayBuffer::kInitialCapacity;
  MemoryBudget budget(16 * kPlay, 4 * kPlay + kPlay / 2);
  playtest::EventLog log;
  gw::PlayManager mgr(log, gw::AudioLibrary::system(), budget);
  auto hostile = session_of("https://hostile.example");
  auto user = session_of("https://user.example");
  std::string id;
  std::vector<std::string> hostile_ids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mgr.create_realtime_play(hostile, "PU", 0, 0, "", id), 0) << i;
    hostile_ids.push_back(id);
  }
  hostile->take();
  EXPECT_EQ(mgr.create_realtime_play(hostile, "PU", 0, 0, "", id), -1) << "the first play past the share";
  EXPECT_EQ(hostile->queued(), 0u);
  EXPECT_EQ(mgr.create_realtime_play(user, "PU", 0, 0, "", id), 0) << "another page is let in";
  const std::string user_play = id;
  EXPECT_EQ(budget.account("https://hostile.example")->held(), 4 * kPlay);
  EXPECT_EQ(budget.held(), 5 * kPlay);
  EXPECT_EQ(mgr.remove_play(hostile_ids.back()), 0);
  EXPECT_EQ(mgr.create_realtime_play(hostile, "PU", 0, 0, "", id), 0) << "the room given back";
  hostile_ids.back() = id;
  for (std::size_t i = 1; i < hostile_ids.size(); ++i) EXPECT_EQ(mgr.remove_play(hostile_ids[i]), 0);

  // Queued pictures past the share: the hostile page's queue is shed, the user's kept.
  const std::size_t fit = (budget.share() - kPlay) / kBuf;  // beside the one channel left
  ASSERT_GE(fit, 2u);
  ASSERT_LE(fit, Play::kQueueLimit);
  auto flood = mgr.get_play(hostile_ids[0]);
  auto kept = mgr.get_play(user_play);
  flood->attach_stream();
  kept->attach_stream();
  kept->push_playload_frame(buffer(1, true, true));
  kept->push_playload_frame(buffer(2));
  flood->push_playload_frame(buffer(10, true, true));
  for (std::size_t i = 1; i < fit; ++i) flood->push_playload_frame(buffer(static_cast<std::uint8_t>(10 + i)));
  EXPECT_EQ(flood->ready_buffers(), fit) << "within the share";
  flood->push_playload_frame(buffer(99, true));
  EXPECT_EQ(flood->ready_buffers(), 1u) << "past it: down to its latest key picture";
  EXPECT_EQ(kept->ready_buffers(), 2u);
  EXPECT_FALSE(budget.account("https://hostile.example")->over());
  EXPECT_EQ(mgr.remove_session_plays(hostile->id()), 0);
  EXPECT_EQ(mgr.remove_session_plays(user->id()), 0);
  EXPECT_EQ(budget.held(), 0u);
}

// The session thread starts a play once the camera's codec is known, with the session it
// found then; meanwhile the page's WebSocket may close, which ends the session and sweeps
// its plays. A play entered after that sweep is refused and leaves nothing: no place, no
// charge, no request.
TEST(PlayManagerTest, NoPlayIsEnteredForASessionThatHasEnded) {
  gw::MemoryBudget budget(64 * gw::MemoryBudget::kChannelBytes);
  playtest::EventLog log;
  gw::PlayManager mgr(log, gw::AudioLibrary::system(), budget);
  auto session = session_of("https://page.example");
  std::string id;
  ASSERT_EQ(0, mgr.create_realtime_play(session, "PU", 0, 0, "", id)) << "entered before the sweep";
  session->close();
  EXPECT_EQ(0, mgr.remove_session_plays(session->id()));
  EXPECT_EQ(-1, mgr.create_realtime_play(session, "PU", 0, 0, "", id)) << "entered after it";
  EXPECT_EQ(mgr.insert_play(std::make_shared<Play>(session, Play::kRecorded, log)), -1);
  EXPECT_EQ(mgr.play_count(), 0u);
  EXPECT_EQ(budget.charged(), 0u);
  EXPECT_EQ(session->queued(), 0u);
}

// When the plays are full, a requester below an even share of them is let in, and the newest
// play of the requester holding most ends (PlayEvent 4, error -1); one at an even share is
// refused. Four pages of 64 fill the 256.
TEST(PlayManagerTest, AFullTotalEndsTheNewestPlayOfTheRequesterHoldingMost) {
  FakeClock clock;
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  std::vector<std::vector<std::shared_ptr<TestLive>>> pages(4);
  for (std::size_t i = 0; i < gw::PlayManager::kMaxPlays; ++i) {
    auto& page = pages[i % 4];
    page.push_back(std::make_shared<TestLive>(session_of("https://h" + std::to_string(i % 4) + ".example"), clock));
    ASSERT_EQ(mgr.insert_play(page.back()), 0) << i;
  }
  auto user = session_of("https://user.example");
  EXPECT_TRUE(mgr.has_room(user->id(), "https://user.example"));
  auto mine = std::make_shared<TestLive>(user, clock);
  ASSERT_EQ(mgr.insert_play(mine), 0);
  EXPECT_EQ(mgr.play_count(), gw::PlayManager::kMaxPlays);
  const auto& victim = pages[0].back();
  EXPECT_EQ(mgr.get_play(victim->id()), nullptr) << "h0's newest (h0 to h3 tied, h0 first)";
  EXPECT_EQ(victim->events, std::vector<std::string>{event(*victim, 4, -1)});
  EXPECT_NE(mgr.get_play(pages[0].front()->id()), nullptr);
  EXPECT_TRUE(pages[1].back()->events.empty());
  // h1 holds 64, past an even share of 256 among 5: refused, and no play of another ends.
  auto more = session_of("https://h1.example");
  EXPECT_FALSE(mgr.has_room(more->id(), "https://h1.example"));
  EXPECT_EQ(mgr.insert_play(std::make_shared<TestLive>(more, clock)), -1);
  EXPECT_NE(mgr.get_play(pages[2].back()->id()), nullptr);
  // The user's page again: now h1 holds most.
  ASSERT_EQ(mgr.insert_play(std::make_shared<TestLive>(user, clock)), 0);
  EXPECT_EQ(mgr.get_play(pages[1].back()->id()), nullptr);
  for (auto& page : pages)
    for (auto& p : page) p->close();
}

// The memory total made room for the same way: a play admitted for a requester below an
// even share of a full total ends the newest play of the one holding most before it opens;
// a charge of a running play past the total is let in, and the play thread's next pass makes
// the room.
TEST(PlayManagerTest, AFullMemoryTotalEndsTheNewestPlayOfTheRequesterHoldingMost) {
  using gw::MemoryBudget;
  constexpr std::size_t kPlay = MemoryBudget::kChannelBytes;
  MemoryBudget budget(4 * kPlay, 4 * kPlay);
  playtest::EventLog log;
  gw::PlayManager mgr(log, gw::AudioLibrary::system(), budget);
  auto a = session_of("https://a.example");
  auto b = session_of("https://b.example");
  auto user = session_of("https://user.example");
  std::vector<std::string> a_plays;
  std::string id;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(mgr.create_realtime_play(a, "PU", 0, 0, "", id), 0);
    a_plays.push_back(id);
  }
  ASSERT_EQ(mgr.create_realtime_play(b, "PU", 0, 0, "", id), 0);
  ASSERT_EQ(budget.charged(), 4 * kPlay);

  ASSERT_EQ(mgr.create_realtime_play(user, "PU", 0, 0, "", id), 0);
  EXPECT_EQ(mgr.get_play(a_plays[2]), nullptr) << "a's newest";
  EXPECT_NE(mgr.get_play(a_plays[1]), nullptr);
  EXPECT_EQ(budget.charged(), 4 * kPlay);
  const std::string ended = "<M Type=\"PlayEvent\" PlayID=\"" + a_plays[2] + "\" Status=\"4\" Error=\"-1\"></M>";
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), ended), 1);
  EXPECT_EQ(mgr.create_realtime_play(b, "PU", 0, 0, "", id), -1) << "a holds no more than b would";

  // A rise of the user's running work: let in past the total, room made by the next pass.
  ASSERT_TRUE(budget.account("https://user.example")->charge(kPlay / 2));
  EXPECT_EQ(budget.charged(), 4 * kPlay + kPlay / 2);
  EXPECT_NE(mgr.get_play(a_plays[1]), nullptr);
  int sleep_ms = 0;
  mgr.run(sleep_ms);
  EXPECT_EQ(mgr.get_play(a_plays[1]), nullptr);
  EXPECT_EQ(budget.charged(), 3 * kPlay + kPlay / 2);
  budget.account("https://user.example")->discharge(kPlay / 2);
  for (auto* s : {&a, &b, &user}) mgr.remove_session_plays((*s)->id());
  EXPECT_EQ(budget.charged(), 0u);
}

}  // namespace

namespace {

// Plays opened, answered, stepped and removed on three threads at once: the play thread
// of the manager, a stand-in session thread answering requests, and this one removing
// plays mid-flight. The sanitizers judge; every request must end up taken or cancelled.
TEST(PlayManagerTest, RemovalRacesTheAnswerAndThePlayThread) {
  FakeClock clock;
  // Spread over sessions, each within its cap of plays.
  std::vector<std::shared_ptr<ManualSession>> sessions;
  for (int i = 0; i < 5; ++i) sessions.push_back(std::make_shared<ManualSession>());
  playtest::EventLog log;
  gw::PlayManager mgr(log);
  mgr.open();
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      for (auto& session : sessions) session->answer_queued(0, relay_answer());
      std::this_thread::yield();
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    auto p = std::make_shared<TestLive>(sessions[static_cast<std::size_t>(i) % sessions.size()], clock);
    ASSERT_EQ(p->open(), 0);
    ids.push_back(p->id());
    ASSERT_EQ(mgr.insert_play(p), 0);
    p->push_playload_frame(buffer(1, true, true));
    if (i % 3 == 2) {
      std::unique_ptr<PlayBuffer> out;
      mgr.pop_ready_buffer(ids[ids.size() - 2], out);
      mgr.remove_play(ids[ids.size() - 2]);
      if (out) mgr.get_play(ids.back())->return_buffer(std::move(out));
    }
  }
  for (auto& session : sessions) EXPECT_EQ(mgr.remove_session_plays(session->id()), 0);
  done = true;
  answering.join();
  mgr.stop();
  EXPECT_EQ(mgr.play_count(), 0u);
  for (auto& session : sessions) EXPECT_EQ(session->queued(), 0u);
}

}  // namespace
