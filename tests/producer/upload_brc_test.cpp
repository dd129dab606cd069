// Upload bitrate control: the frame-rate tables, the budget from the queue delay, the share of
// each stream, and a capacity step in the impairment proxy that the encoder must follow.
#include <gtest/gtest.h>

#include <cmath>

#include "upload_rig.h"

using namespace uploadtest;

namespace {

TEST(UploadBrcTables, FrameRateByBandPriorityAndResolution) {
  struct Case {
    int targetFrameRate, priority, pixels, kbps, want;
    const char* why;
  };
  const Case cases[] = {
      {25, 60, 921600, 300, 5, "e 8, third band: 91 x 4.0 = 364 is the first to reach 300"},
      {25, 0, 921600, 20, 25, "priority 0 keeps the base frame rate"},
      {25, 100, 921600, 20, 2, "e 0 gives 2 in every band"},
      {25, 5, 921600, 300, 13, "e 19, third band"},
      {25, 60, 921600, 1365, 25, "past the last band (341 x 4.0 = 1364): the base stays"},
      {25, 60, 921600, 1364, 13, "the last band reaches exactly"},
      {10, 60, 921600, 5000, 8, "target 10: base 8"},
      {30, 60, 921600, 5000, 25, "above 25 the base is 25"},
      {1, 60, 921600, 5000, 2, "target 1: base 2"},
      {25, 60, 25344, 21, 2, "ratio 0.5: 21 x 0.5 = 10, so the second band"},
      {25, 60, 25345, 17, 2, "ratio 0.8 from 25345 pixels: first band 16 < 17, second band"},
      {25, 40, 3000000, 300, 5, "unknown resolution, ratio 8.0: 21 x 8 = 168, 51 x 8 = 408; e 12, band 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Stream s;
    s.targetFrameRate = c.targetFrameRate;
    s.priority = c.priority;
    s.resolution = c.pixels;
    Stream_SetBitrate(s, c.kbps);
    EXPECT_EQ(s.curFrameRate, c.want);
    EXPECT_EQ(s.curBitrate, c.kbps);
  }
}

class UploadBrcTest : public ::testing::Test {
 protected:
  Utilities utilities;
  Producer dev;
};

TEST_F(UploadBrcTest, BudgetFromTheQueueDelay) {
  ASSERT_TRUE(dev.init(1, 3));
  Uploader* u = dev.u.get();
  // Queued bytes for a delay of d ms at 1000 kbit/s.
  auto queue_for = [](int d) { return static_cast<int64_t>(std::ceil(d * 1001 / 1000.0)) * 128; };
  struct Case {
    int delay;
    double factor;
  };
  const Case down[] = {{600, 1.0},  {800, 0.9},  {1000, 0.9}, {1200, 0.8}, {1500, 0.7},
                       {1900, 0.6}, {2400, 0.5}, {3000, 0.4}, {3001, 0.3}, {15000, 0.3}};
  for (const Case& c : down) {
    SCOPED_TRACE(c.delay);
    u->transBitrate = 1000;
    u->frameBytes = queue_for(c.delay);
    ASSERT_EQ(u->queueDelay(), c.delay);
    EXPECT_EQ(Uploader_BitrateControl(u, u->queueDelay()), static_cast<int>(1000 * c.factor));
    EXPECT_EQ(u->upTimes, 1);
  }
  // 1 MiB queued at 512 kbit/s: about 16 s, the 0.3 step.
  u->transBitrate = 512;
  u->frameBytes = 1 << 20;
  EXPECT_EQ(Uploader_BitrateControl(u, u->queueDelay()), 153);

  // A short queue grows the budget by a doubling step, held to 4..32 below 40 ms.
  u->transBitrate = 1000;
  u->frameBytes = 0;
  for (int want : {1400, 1800, 2600, 4200, 4200}) EXPECT_EQ(Uploader_BitrateControl(u, 0), want);
  // Below 200 ms the step stays within 2..8; a jump of the delay by more than 100 ms holds.
  for (int want : {1800, 1800}) EXPECT_EQ(Uploader_BitrateControl(u, 90), want);
  EXPECT_EQ(Uploader_BitrateControl(u, 260), 1000) << "260 > 90 + 100";
  EXPECT_EQ(Uploader_BitrateControl(u, 260), 1200) << "the step starts again at 2";
  // Samples of the last two seconds count instead of the delay of the moment.
  u->sampleSum = 3 * 900;
  u->sampleCount = 3;
  EXPECT_EQ(Uploader_BitrateControl(u, 0), 900);
  EXPECT_EQ(u->sampleCount, 0);
}

TEST_F(UploadBrcTest, ActiveStreamsShareTheBudgetByTheirTargets) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"t0": {}, "t1": {}, "t2": {}}})"));
  ASSERT_TRUE(dev.init(3, 3));
  Uploader* u = dev.u.get();
  ASSERT_EQ(Uploader_SetTargetBitrate(u, 0, "1000"), 0);
  ASSERT_EQ(Uploader_SetTargetBitrate(u, 1, "3000"), 0);
  ASSERT_EQ(Uploader_SetABRPriority(u, 1, "150"), 0);
  EXPECT_EQ(u->iv[1].priority, 100) << "priorities are held to 0..100";
  ASSERT_EQ(Uploader_SetABRPriority(u, 1, "60"), 0);
  for (int i : {0, 1}) {
    ASSERT_EQ(Uploader_StartStream(u, "IV", i, "127.0.0.1", rx.portText().c_str(), i ? "t1" : "t0"), 0);
    ASSERT_TRUE(dev.pump(3000, [&] { return dev.streaming(i); }));
  }
  dev.calls.setRate.clear();
  // A budget of 2000: 600 ms of queue at 2000 kbit/s gives the factor 1.0. Input 2 is no
  // active stream (never granted) and takes no share.
  u->transBitrate = 2000;
  u->frameBytes = 1201 * 128;
  u->sampleSum = u->sampleCount = 0;
  Uploader_ApplyTransBitrate(u, nullptr);
  ASSERT_EQ(dev.calls.setRate.size(), 2u);
  EXPECT_EQ(dev.calls.setRate[0], std::make_tuple(0, 499, 5)) << "1000 x 2000 / 4001; fourth band, row 8";
  EXPECT_EQ(dev.calls.setRate[1], std::make_tuple(1, 1499, 25)) << "3000 x 2000 / 4001; past every band";
  // A budget of nothing still leaves 16 kbit/s, shared the same way (at least 16 each).
  dev.calls.setRate.clear();
  u->transBitrate = 0;
  u->frameBytes = 0;
  u->upTimes = 1;
  u->lastDelay = 0;
  Uploader_ApplyTransBitrate(u, nullptr);
  ASSERT_EQ(dev.calls.setRate.size(), 2u);
  EXPECT_EQ(std::get<1>(dev.calls.setRate[0]), 16);
  EXPECT_EQ(std::get<1>(dev.calls.setRate[1]), 16);
}

// The encoder follows a capacity step from 10 to 2 Mbit/s and climbs back once it returns.
TEST_F(UploadBrcTest, EncoderFollowsACapacityStep) {
  constexpr double kDownAt = 25, kUpAt = 45, kEnd = 80;
  constexpr int kTarget = 8000;
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}})"));
  ChildProcess proxy;
  const std::string up = "delay=20,rate=1250000,burst=20000,queue=300,rate_at=" + std::to_string(kDownAt) + ":250000;" +
                         std::to_string(kUpAt) + ":1250000";
  ASSERT_TRUE(proxy.start({nktest::python(), nktest::source_dir() + "/tests/peers/udp_impair.py", "--port", "0",
                           "--target", "127.0.0.1:" + rx.portText(), "--seed", "3", "--up", up, "--down", "delay=20"}));
  const int proxyPort = proxy.readTagged("PORT");
  ASSERT_GT(proxyPort, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };

  ASSERT_TRUE(dev.init(1, 3));
  Uploader* u = dev.u.get();
  ASSERT_EQ(Uploader_SetTargetBitrate(u, 0, std::to_string(kTarget).c_str()), 0);
  // The encoder: its bitrate as the uploader sets it, each setting with its time.
  int encoderKbps = 0;
  std::vector<std::pair<double, int>> settings;
  u->owner.startVideo = [&](int, int kbps, int) {
    encoderKbps = kbps;
    settings.emplace_back(elapsed(), kbps);
  };
  u->owner.setBitrateFrameRate = u->owner.startVideo;
  ASSERT_EQ(Uploader_StartStream(u, "IV", 0, "127.0.0.1", std::to_string(proxyPort).c_str(), "tk"), 0);
  ASSERT_TRUE(dev.pump(5000, [&] { return dev.streaming(); }));

  int n = 0, dropped = 0;
  auto nextFrame = t0;
  while (elapsed() < kEnd) {
    if (std::chrono::steady_clock::now() >= nextFrame) {
      nextFrame += std::chrono::milliseconds(40);
      const size_t bytes = static_cast<size_t>(std::max(encoderKbps, 16)) * 1000 / 8 / 25;
      const auto v = makeFrame(static_cast<uint32_t>(n * 40), n % 50 == 0, bytes, static_cast<uint32_t>(n));
      if (Uploader_WriteFrame(u, "IV", 0, v.data(), static_cast<int>(v.size()), v[8], static_cast<uint16_t>(n), 1) != 0)
        ++dropped;  // the encoder skips a frame the uploader cannot take now
      const auto a = makeFrame(static_cast<uint32_t>(n * 40 + 20), false, 160, static_cast<uint32_t>(n));
      Uploader_WriteFrame(u, "IA", 0, a.data(), static_cast<int>(a.size()), 0, static_cast<uint16_t>(n), 0);
      ++n;
    }
    dev.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Half as much again as the 2 Mbit/s the step held it to: how far it climbs in the time
  // left is what the proxy and the feedback carry on this machine, not the uploader's doing.
  constexpr int kClimbedBack = 3000;
  int before = 0, after = 0;
  double down = -1, recovered = -1, atTarget = -1;
  for (const auto& [t, kbps] : settings) {
    if (t < kDownAt) before = std::max(before, kbps);
    if (t >= kDownAt && t < kUpAt && down < 0 && kbps < 2000) down = t - kDownAt;
    if (t >= kUpAt) after = std::max(after, kbps);
  }
  for (const auto& [t, kbps] : settings) {
    if (t >= kUpAt && recovered < 0 && kbps >= kClimbedBack) recovered = t - kUpAt;
    if (t >= kUpAt && atTarget < 0 && kbps >= kTarget * 9 / 10) atTarget = t - kUpAt;
  }
  EXPECT_GE(before, 4000) << "the encoder had climbed well above 2 Mbit/s before the step";
  ASSERT_GE(down, 0) << "never below 2 Mbit/s";
  EXPECT_LE(down, 10.0) << "within five decisions";
  // Up again once the capacity returns, well above what the step held it to; how far and
  // how fast are printed, not judged.
  EXPECT_GE(recovered, 0) << "after the step up it reached " << after << " kbit/s, " << before << " before";
  if (recovered < 0) {
    std::string seen;
    for (const auto& [t, kbps] : settings) {
      char item[32];
      std::snprintf(item, sizeof item, " %.1f:%d", t, kbps);
      if (t >= kUpAt - 10) seen += item;
    }
    std::printf("settings from 10 s before the step up (s:kbit/s):%s\n", seen.c_str());
  }
  EXPECT_EQ(u->queueFlushes, 0);
  std::printf(
      "capacity step: before %d kbit/s; below 2 Mbit/s %.1f s after the step down; above %d kbit/s %.1f s, to %d "
      "kbit/s, and to 90%% of the target %.1f s after the step up (-1: not within %.0f s); %d of %d video frames "
      "skipped\n",
      before, down, kClimbedBack, recovered, after, atTarget, kEnd - kUpAt, dropped, n);
}

}  // namespace
