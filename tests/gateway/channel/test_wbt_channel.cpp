// WBTChannel over the data channel library against the simulated media relay: the
// connection callback, frames handed in place, refusal and re-offer, end of stream, and
// frames beyond the channel's first receive buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gwchannel/wbt_channel.h"
#include "relay_process.h"
#include "testsupport/sockets.h"

namespace {

using gw::WBTChannel;
using wbttest::RelayProcess;

struct Seen {
  int type;
  int length;
  bool key;
  std::vector<std::uint8_t> bytes;
};

// Records every callback; refuses the next `refuse` frames offered to it, and frames
// longer than `admit`.
class Recorder : public gw::WBTChannelHandler {
 public:
  bool admit_frame(WBTChannel&, std::size_t length) override {
    asked.push_back(length);
    return length <= admit;
  }
  void on_connected(WBTChannel&) override { ++connected; }
  void on_error(WBTChannel&, int code) override { errors.push_back(code); }
  int on_frame(WBTChannel&, int type, const std::uint8_t* data, int length, bool key) override {
    frames.push_back(Seen{type, length, key, std::vector<std::uint8_t>(data, data + length)});
    if (refuse > 0) {
      --refuse;
      return 1;
    }
    return 0;
  }
  int connected = 0;
  int refuse = 0;
  std::size_t admit = SIZE_MAX;
  std::vector<std::size_t> asked;
  std::vector<int> errors;
  std::vector<Seen> frames;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WBT_StartUp(), 0); }
  void TearDown() override {
    if (channel_) channel_->close();
    channel_.reset();
    WBT_CleanUp();
  }
  void open(int port) {
    channel_ = std::make_unique<WBTChannel>("127.0.0.1", port, "tok-secret");
    ASSERT_EQ(channel_->open(), 0);
    EXPECT_EQ(channel_->state(), WBTChannel::State::Connecting);
  }
  // Runs until `done` holds or a step fails; returns the last result.
  template <typename Pred>
  int run_until(Pred done, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int ret = 0;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ret = channel_->run();
      if (ret != 0) return ret;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ret;
  }
  std::unique_ptr<WBTChannel> channel_;
};

TEST_F(ChannelTest, FramesArriveInOrderThenEndOfStreamReachesEveryHandler) {
  RelayProcess relay({"--synthetic", "30:2000", "--fps", "200"});
  Recorder a, b;
  open(relay.port());
  channel_->add_handler(&a);
  channel_->add_handler(&b);
  int ret = run_until([&] { return false; }, 15000);
  EXPECT_EQ(ret, 3);  // end of stream, returned by run
  EXPECT_EQ(channel_->state(), WBTChannel::State::Connected);
  EXPECT_EQ(a.connected, 1);
  EXPECT_EQ(b.connected, 1);
  EXPECT_EQ(a.errors, std::vector<int>{3});
  EXPECT_EQ(b.errors, std::vector<int>{3});
  ASSERT_EQ(a.frames.size(), 30u);
  ASSERT_EQ(b.frames.size(), 30u);
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].type, 1);
    EXPECT_EQ(a.frames[i].length, 2000);
    EXPECT_EQ(a.frames[i].key, i % 10 == 0) << i;
    EXPECT_EQ(a.frames[i].bytes, b.frames[i].bytes);
    EXPECT_EQ(a.frames[i].bytes[40], static_cast<std::uint8_t>(i)) << "frames out of order";
  }
}

TEST_F(ChannelTest, RefusedFrameIsOfferedAgainFromTheFirstHandlerAndNothingNewIsRead) {
  RelayProcess relay({"--synthetic", "12:1500", "--fps", "500", "--no-eos"});
  Recorder first, second;
  second.refuse = 3;
  open(relay.port());
  channel_->add_handler(&first);
  channel_->add_handler(&second);
  ASSERT_EQ(run_until([&] { return !second.frames.empty(); }), 0);
  // Each refusal ends the step; the next step offers the same frame to both again.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(channel_->run(), 0);
  ASSERT_GE(second.frames.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(second.frames[i].bytes, second.frames[0].bytes) << i;
    EXPECT_EQ(first.frames[i].bytes, second.frames[0].bytes) << i;
    EXPECT_EQ(second.frames[i].key, second.frames[0].key);
  }
  ASSERT_EQ(run_until([&] { return first.frames.size() >= 15; }), 0);
  // After the refusals every frame comes once more to each handler, in order.
  EXPECT_EQ(second.frames.size(), first.frames.size());
  for (std::size_t i = 4; i < first.frames.size(); ++i) {
    EXPECT_EQ(first.frames[i].bytes[40], static_cast<std::uint8_t>(i - 3));
  }
}

// A relay that never pauses: each step hands the handlers no more than its turn, in
// frames or in bytes, says that more wait, and the next step goes on where it stopped.
TEST_F(ChannelTest, AStepEndsAtItsTurnAndTheNextGoesOnInOrder) {
  struct Case {
    int turn_frames;
    std::size_t turn_bytes;
    int frame_size;
    std::size_t per_step;
  };
  for (const Case& c : {Case{WBTChannel::kTurnFrames, WBTChannel::kTurnBytes, 300, WBTChannel::kTurnFrames},
                        Case{1000, 2500, 1000, 3}}) {
    // More frames than three turns take, all sent (about 60 KiB) before the channel reads any.
    const int frames = 60000 / c.frame_size;
    RelayProcess relay({"--synthetic", std::to_string(frames) + ":" + std::to_string(c.frame_size), "--mode",
                        "recorded", "--no-eos"});
    Recorder r;
    open(relay.port());
    channel_->set_turn(c.turn_frames, c.turn_bytes);
    channel_->add_handler(&r);
    ASSERT_EQ(run_until([&] { return r.connected == 1; }), 0);
    ASSERT_TRUE(relay.wait_for("stream_done", 30000));
    std::size_t seen = r.frames.size();
    for (int step = 0; step < 3; ++step) {
      // The library may have read only part of what the socket holds: steps that take
      // nothing at all do not count.
      for (int i = 0; i < 1000 && r.frames.size() == seen; ++i) ASSERT_EQ(channel_->run(), 0);
      EXPECT_EQ(c.per_step, r.frames.size() - seen) << c.frame_size << " step " << step;
      seen = r.frames.size();
      EXPECT_TRUE(channel_->turn_used_up());
      int fd = -1;
      short events = 0;
      EXPECT_EQ(WBTChannel::kWaitNow, channel_->wait_info(fd, events));
    }
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
      EXPECT_EQ(r.frames[i].bytes[40], static_cast<std::uint8_t>(i)) << "frames out of order";
    }
    channel_->close();
    channel_.reset();
  }
}

TEST_F(ChannelTest, WithoutHandlersEveryFrameIsReadAndDiscarded) {
  RelayProcess relay({"--synthetic", "20:1000", "--fps", "500"});
  open(relay.port());
  EXPECT_EQ(run_until([] { return false; }, 15000), 3);
}

TEST_F(ChannelTest, FrameLargerThanTheReceiveBufferGrowsItOnce) {
  // 5 MiB: above the 4 MiB buffer, below the 16 MiB ceiling.
  RelayProcess relay({"--synthetic", "2:5242880", "--fps", "50"});
  Recorder r;
  open(relay.port());
  channel_->add_handler(&r);
  EXPECT_EQ(run_until([] { return false; }, 30000), 3);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].length, 5242880);
  EXPECT_EQ(channel_->recv_buffer_size(), 5242880u);
}

// The handlers are asked before a frame grows past what they admitted: admitted, the
// frames arrive and the same length is not asked again; refused by one of them, the
// channel ends with -4 before it has held the frame (its own buffer has not grown for it).
TEST_F(ChannelTest, FramesGrowOnlyAsFarAsTheHandlersAdmit) {
  constexpr std::size_t kFrame = 5242880;  // above the 4 MiB buffer
  for (const std::size_t limit : {kFrame, std::size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    RelayProcess relay({"--synthetic", "2:5242880", "--fps", "50"});
    Recorder all, r;
    r.admit = limit;
    open(relay.port());
    channel_->add_handler(&all);
    channel_->add_handler(&r);
    const int ret = run_until([] { return false; }, 30000);
    const std::vector<std::size_t>& asked = r.asked;
    EXPECT_EQ(all.asked, asked) << "every handler is asked";
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    if (limit == kFrame) {
      EXPECT_EQ(ret, 3);
      ASSERT_EQ(r.frames.size(), 2u);
      EXPECT_EQ(asked.back(), kFrame) << "the second frame asks nothing";
      EXPECT_EQ(channel_->recv_buffer_size(), kFrame);
    } else {
      EXPECT_EQ(ret, -4);
      EXPECT_EQ(r.errors, std::vector<int>{-4});
      EXPECT_TRUE(r.frames.empty());
      EXPECT_GT(asked.back(), limit);
      EXPECT_LE(asked.back(), limit + 1392) << "refused at the first piece past the limit";
      EXPECT_EQ(channel_->recv_buffer_size(), static_cast<std::size_t>(WBTChannel::kRecvBufferSize));
    }
    channel_->close();
    channel_.reset();
  }
}

TEST_F(ChannelTest, RelayFaultsEndTheChannelWithTheLibraryCode) {
  RelayProcess relay({"--synthetic", "10:1000", "--fault", "close_mid", "--fault-at", "3"});
  Recorder r;
  open(relay.port());
  channel_->add_handler(&r);
  const int ret = run_until([] { return false; }, 15000);
  EXPECT_NE(ret, 0);
  EXPECT_NE(ret, 1);
  EXPECT_EQ(r.errors, std::vector<int>{ret});
}

TEST_F(ChannelTest, PendingConnectionGivesNoCallbacks) {
  // A listener that never answers: the connection stays pending.
  int port = -1;
  int s = testsupport::listen_loopback(4, port);
  ASSERT_GE(s, 0);
  Recorder r;
  open(port);
  channel_->add_handler(&r);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(channel_->run(), 0);
    usleep(1000);
  }
  EXPECT_EQ(channel_->state(), WBTChannel::State::Connecting);
  EXPECT_EQ(r.connected, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.frames.empty());
  channel_->close();
  channel_.reset();
  ::close(s);
}

TEST_F(ChannelTest, FailedOpenLeavesTheChannelCreatedAndCloseHarmless) {
  for (int port : {70000, -1}) {
    WBTChannel ch("127.0.0.1", port, "t");
    EXPECT_NE(ch.open(), 0) << port;
    EXPECT_EQ(ch.state(), WBTChannel::State::Created);
    EXPECT_EQ(ch.run(), 0);  // a created channel does nothing
    ch.close();
    EXPECT_EQ(ch.handle(), nullptr);
  }
  WBTChannel too_long(std::string(300, 'a'), 80, "t");
  EXPECT_NE(too_long.open(), 0);
  too_long.close();
}

// A channel with one frame to send that needs more room than the first send buffer: the
// hook is asked again with a buffer twice as large until it fits.
class Sender : public WBTChannel {
 public:
  using WBTChannel::WBTChannel;
  int next_outgoing_frame(std::uint8_t* buffer, int& length, int& type, std::uint16_t& number) override {
    ++asked;
    if (sent) return 1;
    sizes.push_back(length);
    if (length < kFrame) return 2;
    std::fill(buffer, buffer + kFrame, static_cast<std::uint8_t>(0x5A));
    length = kFrame;
    type = WBT_FRAME_AUDIO;
    number = 7;
    sent = true;
    return 0;
  }
  static constexpr int kFrame = 1200000;
  int asked = 0;
  bool sent = false;
  std::vector<int> sizes;
};

TEST_F(ChannelTest, OutgoingHookGetsADoubledBufferUntilTheFrameFits) {
  RelayProcess relay({"--no-stream", "--no-eos"});
  auto ch = std::make_unique<Sender>("127.0.0.1", relay.port(), "t");
  Sender* s = ch.get();
  channel_ = std::move(ch);
  ASSERT_EQ(channel_->open(), 0);
  ASSERT_EQ(run_until([&] { return relay.count("frame_in") > 0; }, 10000), 0);
  EXPECT_EQ(s->sizes, (std::vector<int>{0x80000, 0x100000, 0x200000}));
  EXPECT_TRUE(relay.wait_for("\"length\": 1200000", 2000));
}

}  // namespace
