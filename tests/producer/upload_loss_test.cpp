// 10,000 frames (25 fps video with a key frame every 2 s, and audio) through the UDP
// impairment proxy at 0, 1, 5 and 10% loss with bursts, 5% reordering and a 40 ms round
// trip: every frame arrives whole, once and in order, while the packet number wraps and no
// more than 8192 packets are ever outstanding.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "upload_rig.h"

using namespace uploadtest;

namespace {

constexpr int kFramesPerKind = 5000;

struct Impair {
  ChildProcess proc;
  int port = -1;
  bool start(int target, int seed, const std::string& up, const std::string& down) {
    std::vector<std::string> argv = {nktest::python(), nktest::source_dir() + "/tests/peers/udp_impair.py",
                                     "--port",         "0",
                                     "--target",       "127.0.0.1:" + std::to_string(target),
                                     "--seed",         std::to_string(seed),
                                     "--up",           up,
                                     "--down",         down};
    if (!proc.start(argv)) return false;
    port = proc.readTagged("PORT");
    return port > 0;
  }
};

// The impairments of one direction at a loss rate in percent.
std::string profile(int lossPercent) {
  std::string p = "delay=20,reorder=0.05,gap=2,hold_ms=30";
  if (lossPercent > 0) {
    // Bursts (about 0.7% more, in runs of three) on top of the random loss.
    p += ",loss=" + std::to_string(lossPercent / 100.0) + ",ge=0.002:0.3";
  }
  return p;
}

class UploadLossTest : public ::testing::TestWithParam<int> {
 protected:
  UploadLossTest() { saved_ = {g_XRU_iXRUPacketLen.load(), g_initTransBitrate.load(), g_videoTransDelay.load()}; }
  ~UploadLossTest() override {
    dev.u.reset();
    g_XRU_iXRUPacketLen = saved_[0];
    g_initTransBitrate = saved_[1];
    g_videoTransDelay = saved_[2];
  }
  Utilities utilities;
  Producer dev;
  std::vector<int> saved_;
};

TEST_P(UploadLossTest, EveryFrameArrivesWholeOnceAndInOrder) {
  const int loss = GetParam();
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}, "ka2_coalesce_ms": 5})"));
  Impair proxy;
  ASSERT_TRUE(proxy.start(rx.port, 100 + loss, profile(loss), profile(loss)));

  // Small pieces, so that 10,000 frames take the 16-bit packet number round; a start
  // bitrate and an audio priority time as an application would set them.
  g_XRU_iXRUPacketLen = 64;
  Uploader_SetInitTransBitrate(4096);
  Uploader_SetAudioPriTime(20000);
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_EQ(Uploader_StartStream(dev.u.get(), "IV", 0, "127.0.0.1", std::to_string(proxy.port).c_str(), "tk"), 0);
  ASSERT_TRUE(dev.pump(15000, [&] { return dev.streaming(); })) << rx.recordText();

  std::mt19937 sizes(static_cast<unsigned>(loss) + 1);
  std::map<std::pair<int, int>, std::string> sent;
  auto offer = [&](const char* type, const std::vector<uint8_t>& f, int no) {
    for (int w = 0; w < 60000; ++w) {
      const int r = Uploader_WriteFrame(dev.u.get(), type, 0, f.data(), static_cast<int>(f.size()), f[8],
                                        static_cast<uint16_t>(no), type[1] == 'V');
      if (r != 1) return r;
      dev.step();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 1;
  };
  for (int n = 0; n < kFramesPerKind; ++n) {
    const bool key = n % 50 == 0;
    const size_t vbytes = key ? 3000 : 400 + sizes() % 500;
    const auto v = makeFrame(static_cast<uint32_t>(n * 40), key, vbytes, static_cast<uint32_t>(n));
    ASSERT_EQ(offer("IV", v, n), 0) << "video " << n;
    sent[{1, n}] = md5hex(v.data(), v.size());
    const auto a = makeFrame(static_cast<uint32_t>(n * 40 + 20), false, 160, 900000u + static_cast<uint32_t>(n));
    ASSERT_EQ(offer("IA", a, n), 0) << "audio " << n;
    sent[{2, n}] = md5hex(a.data(), a.size());
    dev.step();
  }
  auto count = [&] { return rx.stats()["frames"].GetInt(); };
  for (int waited = 0; waited < 120000 && count() < 2 * kFramesPerKind; waited += 200) dev.pump(200);

  std::map<std::pair<int, int>, std::string> got;
  std::map<int, int> last;
  int outOfOrder = 0, twice = 0;
  for (const auto& f : rx.records("frame")) {
    const std::pair<int, int> k{f["kind"].GetInt(), f["no"].GetInt()};
    if (got.count(k)) ++twice;
    got[k] = f["md5"].GetString();
    if (last.count(k.first) && k.second != last[k.first] + 1) ++outOfOrder;
    last[k.first] = k.second;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "byte-identical frames (md5 each)";
  const auto st = rx.stats();
  EXPECT_GE(st["pn_wraps"].GetInt(), 1) << "the packet number wrapped";
  EXPECT_LE(st["max_ahead"].GetInt(), 8192);
  EXPECT_TRUE(rx.records("fault").empty()) << rx.records("fault").size() << " faults";
  std::printf("loss %d%%: %d frames, %d KD2, %d duplicates, %d KA2, max outstanding %d, %.1f s\n", loss,
              st["frames"].GetInt(), st["kd2"].GetInt(), st["dup_packets"].GetInt(), st["ka2_sent"].GetInt(),
              st["max_ahead"].GetInt(), st["last_t"].GetDouble() - st["first_t"].GetDouble());
}

INSTANTIATE_TEST_SUITE_P(Loss, UploadLossTest, ::testing::Values(0, 1, 5, 10),
                         [](const auto& info) { return std::to_string(info.param) + "percent"; });

}  // namespace
