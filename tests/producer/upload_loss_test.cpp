// Frames (25 fps video with a key frame every 2 s, and audio) through the UDP impairment
// proxy with loss in bursts and reordering, in 64-byte pieces so that the 16-bit packet
// number wraps: on a 40 ms round trip at 0, 1, 5 and 10% loss, and on a 600 ms one at 10%,
// where the sender also makes extra copies of what it lost. Every frame arrives whole, once
// and in order; no more than 8192 packets are ever outstanding; and nothing the receiver
// had acknowledged long before is sent again. Time bounds only guard against a hang.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "upload_rig.h"

using namespace uploadtest;

namespace {

using Clock = std::chrono::steady_clock;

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

struct Link {
  const char* name;
  int lossPercent;
  int oneWayMs;
  int framesPerKind;
  int deltaBytes;  // a delta frame: this plus up to deltaSpread - 1 bytes
  int deltaSpread;
  int keyBytes;
};

void PrintTo(const Link& l, std::ostream* os) { *os << l.name; }

// The impairments of one direction.
std::string profile(const Link& l) {
  std::string p = "delay=" + std::to_string(l.oneWayMs) + ",reorder=0.05,gap=2,hold_ms=30";
  if (l.lossPercent > 0) {
    // Bursts (about 0.7% more, in runs of three) on top of the random loss.
    p += ",loss=" + std::to_string(l.lossPercent / 100.0) + ",ge=0.002:0.3";
  }
  return p;
}

class UploadLossTest : public ::testing::TestWithParam<Link> {
 protected:
  ~UploadLossTest() override { dev.u.reset(); }
  Utilities utilities;
  Producer dev;
};

TEST_P(UploadLossTest, EveryFrameArrivesWholeOnceAndInOrder) {
  const Link link = GetParam();
  // A copy counts as stale once the en that covered it had a few round trips to get back,
  // and seconds more: with its window full (the proxy keeps up with the sender), on two
  // cores beside four busy loops the sender was seen reading the ens that came 5 to 15 s
  // late. A sender that keeps disregarding ens it was sent is still caught on the loaded
  // runs that last longer than this; a shorter lapse is not.
  const int staleMs = std::max(20000, 8 * link.oneWayMs);
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}, "ka2_coalesce_ms": 5, "stale_ms": )" + std::to_string(staleMs) + "}"));
  Impair proxy;
  ASSERT_TRUE(proxy.start(rx.port, 100 + link.lossPercent + link.oneWayMs, profile(link), profile(link)));

  // A start bitrate and an audio priority time as an application would set them.
  dev.tuning.initTransBitrate = 4096;
  dev.tuning.videoTransDelay = 20000;
  ASSERT_TRUE(dev.init(1, 3));
  dev.u->tuning->packetLen = 64;
  ASSERT_EQ(Uploader_StartStream(dev.u.get(), "IV", 0, "127.0.0.1", std::to_string(proxy.port).c_str(), "tk"), 0);
  ASSERT_TRUE(dev.pump(15000, [&] { return dev.streaming(); })) << rx.recordText();

  // Only a hang runs into this: a loaded machine takes a few times the unloaded minute, and
  // the slow link's peers, starved beside other work on two cores, seven minutes.
  const auto deadline = Clock::now() + std::chrono::seconds(600);
  int maxOutstanding = 0;
  auto watch = [&] {
    if (const XRUSender* s = dev.u->kruc->sender()) maxOutstanding = std::max(maxOutstanding, s->outstanding());
  };
  std::mt19937 sizes(static_cast<unsigned>(link.lossPercent) + 1);
  std::map<std::pair<int, int>, std::string> sent;
  auto offer = [&](const char* type, const std::vector<uint8_t>& f, int no) {
    while (Clock::now() < deadline) {
      const int r = Uploader_WriteFrame(dev.u.get(), type, 0, f.data(), static_cast<int>(f.size()), f[8],
                                        static_cast<uint16_t>(no), type[1] == 'V');
      watch();
      if (r != 1) return r;
      dev.step();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 1;
  };
  for (int n = 0; n < link.framesPerKind; ++n) {
    const bool key = n % 50 == 0;
    const size_t vbytes = static_cast<size_t>(key ? link.keyBytes : link.deltaBytes + sizes() % link.deltaSpread);
    const auto v = makeFrame(static_cast<uint32_t>(n * 40), key, vbytes, static_cast<uint32_t>(n));
    ASSERT_EQ(offer("IV", v, n), 0) << "video " << n << " not taken in time";
    sent[{1, n}] = md5hex(v.data(), v.size());
    const auto a = makeFrame(static_cast<uint32_t>(n * 40 + 20), false, 160, 900000u + static_cast<uint32_t>(n));
    ASSERT_EQ(offer("IA", a, n), 0) << "audio " << n << " not taken in time";
    sent[{2, n}] = md5hex(a.data(), a.size());
    dev.step();
  }
  auto count = [&] { return rx.stats()["frames"].GetInt(); };
  while (Clock::now() < deadline && count() < 2 * link.framesPerKind) {
    dev.pump(100);
    watch();
  }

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
  EXPECT_GE(st["pn_wraps"].GetInt(), link.oneWayMs > 100 ? 2 : 1) << "the packet number wrapped";
  EXPECT_LT(maxOutstanding, kFlowWindow) << "the sender's own count";
  EXPECT_LE(st["max_ahead"].GetInt(), kFlowWindow) << "as the receiver saw it";
  EXPECT_EQ(st["stale_kd2"].GetInt(), 0) << "packets sent again long after the receiver reported them";
  EXPECT_TRUE(rx.records("fault").empty()) << rx.records("fault").size() << " faults";
  std::printf("%s: %d frames, %d KD2, %d duplicates, %d stale, %d KA2, max outstanding %d/%d, %.1f s\n", link.name,
              st["frames"].GetInt(), st["kd2"].GetInt(), st["dup_packets"].GetInt(), st["stale_kd2"].GetInt(),
              st["ka2_sent"].GetInt(), maxOutstanding, st["max_ahead"].GetInt(),
              st["last_t"].GetDouble() - st["first_t"].GetDouble());
}

INSTANTIATE_TEST_SUITE_P(Loss, UploadLossTest,
                         ::testing::Values(Link{"0percent", 0, 20, 5000, 400, 500, 3000},
                                           Link{"1percent", 1, 20, 5000, 400, 500, 3000},
                                           Link{"5percent", 5, 20, 5000, 400, 500, 3000},
                                           Link{"10percent", 10, 20, 5000, 400, 500, 3000},
                                           // 300 ms each way: extra copies; two wraps in bigger frames.
                                           Link{"10percentSlow", 10, 300, 3000, 2000, 2000, 12000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
