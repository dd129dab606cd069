// The uploader's raw send test against a loopback echo peer: the rate it reports, and the
// starts it refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/sockets.h"
#include "upload_rig.h"

using namespace uploadtest;

namespace {

// Sends every datagram back to where it came from.
class Echo {
 public:
  // Binds a loopback UDP socket and starts a thread that echoes each datagram; `got` counts what
  // arrived, and the rate test expects more than 1000.
  Echo() {
    sock_ = testsupport::bind_loopback(SOCK_DGRAM, port);
    thread_ = std::thread([this] {
      uint8_t b[9000];
      while (!stop_) {
        pollfd p{sock_, POLLIN, 0};
        // The 20 ms poll timeout lets the loop see `stop_` soon after the destructor sets it, so
        // `join` does not wait on a blocked receive.
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(sock_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        ++got;
        sendto(sock_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    // The order is stop, join, close: the socket is closed only after the thread can no longer
    // poll or send on it.
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  int port = 0;
  std::atomic<int> got{0};

 private:
  int sock_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UploadRawTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so a destination left in the environment cannot turn the
  // refused start without one into a success.
  UploadRawTest() { unsetenv("ZRP_RAW_SENDER_DESTINATION"); }
  ~UploadRawTest() override { unsetenv("ZRP_RAW_SENDER_DESTINATION"); }

  // `words[0]` is parsed with `atoi` as the mode, and the whole list, mode included, goes as argv;
  // the pointers stay valid because `words` outlives the call.
  int stm(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return Uploader_SetTransMode(dev.u.get(), std::atoi(words[0].c_str()), static_cast<int>(argv.size()), argv.data());
  }

  Utilities utilities;
  Producer dev;
};

TEST_F(UploadRawTest, ReportsTheRateItWasSetTo) {
  Echo echo;
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_EQ(stm({"1", "127.0.0.1", std::to_string(echo.port), "1000", "2000", "0"}), 0);
  EXPECT_EQ(dev.u->transMode, TransMode::RawSend);
  const RawSendReport& r = dev.u->rawSender.report();
  ASSERT_TRUE(dev.pump(8000, [&] { return r.reports >= 1; }));
  // Each tolerance is 10% of the expected value: 200 of 2000, and 26 of 256.
  EXPECT_NEAR(r.sentKbps, 2000, 200) << "within 10%";
  EXPECT_NEAR(r.packetsPerSecond, 256, 26);
  EXPECT_NEAR(r.echoKbps, 2000, 200);
  EXPECT_GE(r.avgDelay, 0);
  EXPECT_GT(echo.got.load(), 1000);
  ASSERT_EQ(stm({"0"}), 0);
  EXPECT_EQ(dev.u->transMode, TransMode::Normal);
}

TEST_F(UploadRawTest, StartsWithoutADestinationOrOfABadSizeAreRefused) {
  ASSERT_TRUE(dev.init(1, 3));
  struct Case {
    std::vector<std::string> words;
    int want;
  };
  const Case cases[] = {
      {{"1"}, -1},                               // no destination: there is no built-in one
      {{"1", "127.0.0.1", "8250", "5"}, -1},     // below 6 bytes: no room for tick and counter
      {{"1", "127.0.0.1", "8250", "8193"}, -1},  // beyond the 8192-byte buffer
      {{"1", "127.0.0.1", "8250", "12x"}, -1},
      {{"1", "127.0.0.1", "8250", "6"}, 0},
      {{"1", "127.0.0.1", "8250", "8192"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.size() > 3 ? c.words[3] : "no destination");
    // Each case starts from mode 0, so a start that an earlier case accepted cannot decide the
    // mode checked below.
    ASSERT_EQ(stm({"0"}), 0);
    EXPECT_EQ(stm(c.words), c.want);
    EXPECT_EQ(dev.u->transMode, c.want == 0 ? TransMode::RawSend : TransMode::Normal);
  }
  // The destination from the setting; everything else at its default.
  setenv("ZRP_RAW_SENDER_DESTINATION", "127.0.0.1", 1);
  ASSERT_EQ(stm({"1"}), 0);
  const RawSendArgs& a = dev.u->rawSender.args();
  EXPECT_EQ(a.dest, "127.0.0.1");
  EXPECT_EQ(a.destPort, 8250);
  EXPECT_EQ(a.packetSize, 1024);
  EXPECT_EQ(a.bitrate, 6000);
  EXPECT_EQ(a.localPort, 0);
}

}  // namespace
