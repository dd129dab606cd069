// The reliable-UDP sender on a hand-driven clock: the datagrams it builds, acknowledgements
// by map, flow control across the wrap of the packet number, and the echoes it refuses;
// and the session client's receive step under a flood. Expected bytes are typed from the
// datagram tables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "media/bytes.h"
#include "obl/obl.h"
#include "upload/kruc.h"
#include "upload/settings.h"
#include "upload/xru_sender.h"

using namespace zrp::upload;
using media::bytes::get_be16;
using media::bytes::get_be32;
using media::bytes::put_be16;
using media::bytes::put_be32;

namespace {

uint32_t g_tick = 100000;
uint32_t fake_tick() { return g_tick; }

uint8_t xor_of(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

struct Owner : XRUOwner {
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::vector<uint8_t>> again;  // left to the owner's later steps
  std::vector<int> againRounds;
  std::vector<int> rates;
  bool refuse = false;
  int xruSendData(int, const uint8_t* d, int len) override {
    if (refuse) return 1;
    sent.emplace_back(d, d + len);
    return 0;
  }
  void xruSendAgain(const uint8_t* d, int len, int rounds, const char*) override {
    again.emplace_back(d, d + len);
    againRounds.push_back(rounds);
  }
  void xruSetTransBitrate(int kbps) override { rates.push_back(kbps); }

  std::vector<std::vector<uint8_t>> take(const char* tag) {
    std::vector<std::vector<uint8_t>> out, rest;
    for (auto& d : sent) (std::memcmp(d.data(), tag, 3) == 0 ? out : rest).push_back(std::move(d));
    sent = std::move(rest);
    return out;
  }
};

constexpr uint32_t kSession = 0xA1B2C3D4;

std::vector<uint8_t> ka2(uint16_t sn, uint32_t map, uint16_t en, uint32_t session = kSession, int len = 20) {
  std::vector<uint8_t> d(static_cast<size_t>(len), 0);
  std::memcpy(d.data(), "KA2", 3);
  put_be32(d.data() + 4, session);
  put_be16(d.data() + 8, sn);
  put_be32(d.data() + 12, map);
  put_be16(d.data() + 16, en);
  d.back() = xor_of(d.data(), d.size() - 1);
  return d;
}

std::vector<uint8_t> kv2(uint16_t sn, uint16_t en, uint32_t tick, int len = 20) {
  std::vector<uint8_t> d(static_cast<size_t>(len), 0);
  std::memcpy(d.data(), "KV2", 3);
  put_be32(d.data() + 4, kSession);
  put_be16(d.data() + 8, sn);
  put_be16(d.data() + 10, en);
  put_be32(d.data() + 12, tick);
  d.back() = xor_of(d.data(), d.size() - 1);
  return d;
}

class XruTest : public ::testing::Test {
 protected:
  XruTest() {
    g_tick = 100000;
    OBL_SetTickHook(fake_tick);
    // Pacing wide open unless a test narrows it: the wire is the subject here.
    tuning_.initSendBitrate = 1 << 20;
    tuning_.maxSendBitrate = 1 << 20;
    tuning_.flowctrlMode = 0;
    s_ = XRUSender::Open(1, &owner_, kSession, &tuning_);
  }
  ~XruTest() override {
    s_.reset();
    OBL_SetTickHook(nullptr);
  }

  // Advances the clock in 10 ms steps, running the sender's step each time.
  void run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      g_tick += 10;
      s_->Timer();
    }
  }

  // Runs ms echoing every keepalive as a round trip of rtt ms that reports en. Returns the
  // KD2 sent meanwhile.
  std::vector<std::vector<uint8_t>> echoing(uint32_t ms, uint16_t en, uint32_t rtt) {
    std::vector<std::vector<uint8_t>> kd2;
    for (uint32_t t = 0; t < ms; t += 10) {
      run(10);
      for (auto& d : owner_.take("KD2")) kd2.push_back(std::move(d));
      for (const auto& k : owner_.take("KV2")) {
        const auto e = kv2(get_be16(k.data() + 8), en, g_tick - rtt);
        s_->InputAckData(e.data(), 20);
      }
    }
    return kd2;
  }

  // One frame of n bytes, all of it handed to the owner.
  void frame(int n, int key = 0) {
    std::vector<uint8_t> data(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(s_->SendFrame(1, 3, 0, key, data.data(), n), 0);
    run(20);
  }

  Owner owner_;
  XRUTuning tuning_;
  std::unique_ptr<XRUSender> s_;
};

TEST_F(XruTest, FramesAreCutIntoNumberedPieces) {
  struct Case {
    int pieceSetting;
    int frameLen;
    int key;
    std::vector<int> lens;
    std::vector<int> flags;
  };
  const Case cases[] = {
      {1024, 3000, 0, {1040, 1040, 968}, {1, 0, 2}},
      {1024, 3000, 1, {1040, 1040, 968}, {5, 4, 6}},
      {2000, 3000, 0, {1500, 1500, 48}, {1, 0, 2}},  // never more than 1484 bytes a piece
      {1024, 0, 0, {16}, {3}},                       // an empty frame: one KD2, both flags
  };
  uint16_t pn = 0, sn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pieceSetting << " " << c.frameLen << " key " << c.key);
    tuning_.packetLen = c.pieceSetting;
    frame(c.frameLen, c.key);
    const auto kd2 = owner_.take("KD2");
    ASSERT_EQ(kd2.size(), c.lens.size());
    int offset = 0;
    for (size_t i = 0; i < kd2.size(); ++i) {
      const auto& d = kd2[i];
      EXPECT_EQ(static_cast<int>(d.size()), c.lens[i]);
      EXPECT_EQ(d[3], 0) << "channel";
      EXPECT_EQ(get_be32(d.data() + 4), kSession);
      EXPECT_EQ(get_be16(d.data() + 8), sn++) << "sn";
      EXPECT_EQ(get_be16(d.data() + 10), pn++) << "pn";
      EXPECT_EQ(d[12], c.flags[i]);
      EXPECT_EQ(d[13], 0x10) << "video input, stream 0";
      EXPECT_EQ(d[14], 3) << "index";
      EXPECT_EQ(d[15], xor_of(d.data(), 15));
      for (size_t b = 16; b < d.size(); ++b, ++offset)
        ASSERT_EQ(d[b], static_cast<uint8_t>(offset * 7 + 1)) << "payload byte " << offset;
    }
    EXPECT_EQ(offset, c.frameLen);
    // Acknowledged, so that the next case starts clean.
    const auto a = ka2(static_cast<uint16_t>(sn - 1), 0xFFFFFFFF, pn);
    s_->InputAckData(a.data(), 20);
  }
}

TEST_F(XruTest, AcknowledgementMapAcksSomeAndRequeuesTheGaps) {
  for (int i = 0; i <= 10; ++i) frame(100);  // sn 0..10, pn 0..10
  ASSERT_EQ(owner_.take("KD2").size(), 11u);
  auto a = ka2(5, 0x1F, 6);  // 0..5 arrived: last removed sn is 5
  s_->InputAckData(a.data(), 20);
  EXPECT_EQ(s_->expectPacketNo(), 6);
  // sn 10 with bits 0 and 2: 9 and 7 arrived, 6 and 8 did not.
  a = ka2(10, 0x5, 6);
  s_->InputAckData(a.data(), 20);
  run(20);
  auto resent = owner_.take("KD2");
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(get_be16(resent[0].data() + 10), 6) << "pn 6 first, found lost when 7 was acknowledged";
  EXPECT_EQ(get_be16(resent[1].data() + 10), 8);
  EXPECT_EQ(get_be16(resent[0].data() + 8), 11) << "a resend takes the channel's next sn";
  EXPECT_EQ(get_be16(resent[1].data() + 8), 12);
  // Everything acknowledged now: nothing else goes out again, even after the 10 s timeout.
  a = ka2(12, 0x1, 11);
  s_->InputAckData(a.data(), 20);
  run(11000);
  EXPECT_TRUE(owner_.take("KD2").empty());
  EXPECT_FALSE(s_->hasUnsent());
}

TEST_F(XruTest, WhatTheReceiverReportedIsNeitherCopiedNorResent) {
  // Runs ms echoing every keepalive as a 700 ms round trip with that en: lost packets also
  // get an extra copy 300 ms after their resend. Returns the KD2 sent meanwhile.
  auto live = [&](uint32_t ms, uint16_t en) {
    std::vector<std::vector<uint8_t>> kd2;
    for (uint32_t t = 0; t < ms; t += 10) {
      run(10);
      for (auto& d : owner_.take("KD2")) kd2.push_back(std::move(d));
      for (const auto& k : owner_.take("KV2")) {
        const auto e = kv2(get_be16(k.data() + 8), en, g_tick - 700);
        s_->InputAckData(e.data(), 20);
      }
    }
    return kd2;
  };
  live(1500, 0);
  ASSERT_EQ(s_->transDelay(0), 700);
  for (int i = 0; i < 3; ++i) frame(100);
  const auto kd2 = owner_.take("KD2");
  ASSERT_EQ(kd2.size(), 3u);
  // Only the third arrived as far as this KA2 says: pn 0 and 1 go again at once, with copies due.
  auto a = ka2(get_be16(kd2[2].data() + 8), 0, 0);
  s_->InputAckData(a.data(), 20);
  run(20);
  ASSERT_EQ(owner_.take("KD2").size(), 2u);
  // Then the originals turn up after all: en 3 covers every packet built.
  a = ka2(get_be16(kd2[2].data() + 8), 0, 3);
  s_->InputAckData(a.data(), 20);
  EXPECT_TRUE(live(11000, 3).empty()) << "no copy, no timeout resend of what en covers";
  // Where en stops short, the copy still goes out.
  frame(100);
  frame(100);
  const auto two = owner_.take("KD2");
  ASSERT_EQ(two.size(), 2u);
  a = ka2(get_be16(two[1].data() + 8), 0, 3);
  s_->InputAckData(a.data(), 20);
  const auto again = live(400, 3);
  ASSERT_GE(again.size(), 2u) << "the gap resend and its extra copy";
  for (const auto& d : again) EXPECT_EQ(get_be16(d.data() + 10), 3);
}

TEST_F(XruTest, OnlyWhatEnDoesNotCoverIsResentOrCopied) {
  // pn 0 and 1 lost, pn 2 acknowledged, on a channel of 700 ms round trip, where each gap
  // resend also gets an extra copy 300 ms later. The receiver's en covers pn en - 1 and not
  // pn en, whether it comes with the gap or after the resends were queued.
  struct Case {
    uint16_t en;
    bool enLater;
    std::set<int> resent;
  };
  const Case cases[] = {
      {0, false, {0, 1}}, {1, false, {1}}, {2, false, {}},
      {0, true, {0, 1}},  {1, true, {1}},  {2, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "en " << c.en << (c.enLater ? " after the gap" : " with the gap"));
    s_ = XRUSender::Open(1, &owner_, kSession, &tuning_);
    owner_.sent.clear();
    echoing(1500, 0, 700);
    ASSERT_EQ(s_->transDelay(0), 700);
    for (int i = 0; i < 3; ++i) frame(100);
    const auto kd2 = owner_.take("KD2");
    ASSERT_EQ(kd2.size(), 3u);
    const uint16_t sn = get_be16(kd2[2].data() + 8);
    auto a = ka2(sn, 0, c.enLater ? 0 : c.en);
    s_->InputAckData(a.data(), 20);
    if (c.enLater) {
      a = ka2(sn, 0, c.en);
      s_->InputAckData(a.data(), 20);
    }
    std::map<int, int> sends;
    for (const auto& d : echoing(400, c.en, 700)) ++sends[get_be16(d.data() + 10)];
    std::set<int> pns;
    for (const auto& [pn, n] : sends) {
      pns.insert(pn);
      EXPECT_GE(n, 2) << "pn " << pn << ": the resend and its copy";
    }
    EXPECT_EQ(pns, c.resent);
  }
}

TEST_F(XruTest, EchoesOfATickFromTheFutureOrLongAgoAreDropped) {
  // An echo whose round trip would be rtt ms, then one of 40 ms: a dropped echo neither moves
  // en nor counts in the second's round trip.
  struct Case {
    int rtt;
    bool taken;
  };
  const Case cases[] = {{-5000, false}, {-1, false}, {0, true}, {30000, true}, {30001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    s_ = XRUSender::Open(1, &owner_, kSession, &tuning_);
    owner_.sent.clear();
    frame(100);
    run(310);
    const auto kv = owner_.take("KV2");
    ASSERT_FALSE(kv.empty());
    const uint16_t sn = get_be16(kv.back().data() + 8);
    auto e = kv2(sn, 1, static_cast<uint32_t>(g_tick - static_cast<uint32_t>(c.rtt)));
    s_->InputAckData(e.data(), 20);
    EXPECT_EQ(s_->expectPacketNo(), c.taken ? 1 : 0);
    e = kv2(sn, 0, g_tick - 40);
    s_->InputAckData(e.data(), 20);
    run(1000);
    EXPECT_EQ(s_->transDelay(0), c.taken ? (c.rtt + 40) / 2 : 40);
  }
}

TEST_F(XruTest, ResendsLeaveAheadOfNewDataAndTwiceWhileTheChannelLosesMuch) {
  for (int i = 0; i < 10; ++i) frame(100);  // sn and pn 0..9
  ASSERT_EQ(owner_.take("KD2").size(), 10u);
  // A frame of five pieces waits behind a refusing owner when sn 9 reports 3 and 6 lost.
  owner_.refuse = true;
  tuning_.packetLen = 100;
  std::vector<uint8_t> five(500, 1);
  ASSERT_EQ(s_->SendFrame(1, 3, 0, 0, five.data(), 500), 0);
  auto a = ka2(9, 0x1DB, 3);
  s_->InputAckData(a.data(), 20);
  owner_.refuse = false;
  run(20);
  auto out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(get_be16(out[0].data() + 10), 3) << "the resends first";
  EXPECT_EQ(get_be16(out[1].data() + 10), 6);
  EXPECT_EQ(get_be16(out[2].data() + 10), 10) << "then the waiting frame";
  // Everything acknowledged; the second ends with 2 of its 17 packets lost.
  a = ka2(get_be16(out.back().data() + 8), 0xFFFFFFFF, 15);
  s_->InputAckData(a.data(), 20);
  run(1000);
  ASSERT_GE(s_->lossPercent(0), 3);
  // From now on a lost packet goes again twice, the second copy behind the first.
  frame(100);
  frame(100);
  out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 2u);
  a = ka2(get_be16(out[1].data() + 8), 0, 15);
  s_->InputAckData(a.data(), 20);
  run(20);
  out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 2u);
  for (const auto& d : out) EXPECT_EQ(get_be16(d.data() + 10), 15);
  // The copy is no packet of its own: acknowledging the pair leaves nothing to resend.
  a = ka2(get_be16(out[1].data() + 8), 0x1, 17);
  s_->InputAckData(a.data(), 20);
  run(11000);
  EXPECT_TRUE(owner_.take("KD2").empty());
}

TEST_F(XruTest, AnUnacknowledgedTailGoesAgainOnceOverdue) {
  // Keepalives echoed as a 100 ms round trip for two seconds: the channel's delay is 100.
  for (int t = 0; t < 2000; t += 10) {
    run(10);
    for (const auto& k : owner_.take("KV2")) {
      const auto e = kv2(get_be16(k.data() + 8), 0, g_tick - 100);
      s_->InputAckData(e.data(), 20);
    }
  }
  ASSERT_EQ(s_->transDelay(0), 100);
  // A frame of three pieces, the last ones sent: nothing after them will show a gap.
  tuning_.packetLen = 100;
  frame(300);
  ASSERT_EQ(owner_.take("KD2").size(), 3u);
  auto pnOf = [](const std::vector<uint8_t>& d) { return get_be16(d.data() + 10); };
  run(120);
  EXPECT_TRUE(owner_.take("KD2").empty()) << "140 ms after the send: within 1.5 round trips";
  run(30);
  auto out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 1u) << "150 ms after the send the oldest goes again, alone and not after 10 s";
  EXPECT_EQ(pnOf(out[0]), 0);
  // Unanswered, the next probe waits twice as long.
  run(290);
  EXPECT_TRUE(owner_.take("KD2").empty());
  run(30);
  out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(pnOf(out[0]), 1);
  // Its acknowledgement shows the others lost: they go at once.
  auto a = ka2(get_be16(out[0].data() + 8), 0, 0);
  s_->InputAckData(a.data(), 20);
  run(10);
  out = owner_.take("KD2");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(pnOf(out[0]), 2);
  EXPECT_EQ(pnOf(out[1]), 0);
  a = ka2(get_be16(out[1].data() + 8), 0x1, 3);
  s_->InputAckData(a.data(), 20);
  run(2000);
  EXPECT_TRUE(owner_.take("KD2").empty());
}

TEST_F(XruTest, RefusedAndForeignAcknowledgementsChangeNothing) {
  frame(100);
  frame(100);
  owner_.take("KD2");
  struct Case {
    const char* why;
    std::vector<uint8_t> d;
  };
  const Case cases[] = {
      {"a KV2 echo of 19 bytes", kv2(1, 2, g_tick, 19)}, {"a KA2 of 19 bytes", ka2(1, 1, 2, kSession, 19)},
      {"another session", ka2(1, 1, 2, kSession + 1)},   {"an sn never sent", ka2(500, 0xFFFFFFFF, 2)},
      {"an en beyond every packet built", ka2(1, 1, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_->InputAckData(c.d.data(), static_cast<int>(c.d.size()));
    if (std::string(c.why).find("beyond") == std::string::npos) {
      EXPECT_EQ(s_->expectPacketNo(), 0);
      run(20);
      EXPECT_TRUE(owner_.take("KD2").empty()) << "nothing requeued";
    }
  }
  EXPECT_EQ(s_->expectPacketNo(), 0) << "an en past the packets built is no progress";
  const auto good = kv2(1, 2, g_tick);
  s_->InputAckData(good.data(), 20);
  EXPECT_EQ(s_->expectPacketNo(), 2);
}

TEST_F(XruTest, FlowControlHoldsAtTheWindowAcrossTheWrap) {
  // Offers one empty frame until it is taken or the window refuses it; what goes out is
  // acknowledged at once with the receiver's next expected pn `en`.
  auto offer = [&](uint16_t en) {
    const int refusedBefore = s_->overflowCount();
    for (int tries = 0; tries < 100; ++tries) {
      if (s_->SendFrame(1, 0, 0, 0, nullptr, 0) == 0) {
        for (int k = 0; k < 100 && s_->hasUnsent(); ++k) {
          ++g_tick;
          s_->Timer();
        }
        const auto kd2 = owner_.take("KD2");
        if (!kd2.empty()) {
          const auto a = ka2(get_be16(kd2.back().data() + 8), 0xFFFFFFFF, en);
          s_->InputAckData(a.data(), 20);
        }
        return true;
      }
      if (s_->overflowCount() != refusedBefore) return false;
      ++g_tick;
      s_->Timer();
    }
    ADD_FAILURE() << "neither taken nor refused";
    return false;
  };
  // Everything arrives up to just before the wrap of the 16-bit packet number.
  for (int i = 0; i < 65000; ++i) ASSERT_TRUE(offer(static_cast<uint16_t>(i + 1))) << i;
  ASSERT_EQ(s_->expectPacketNo(), 65000);
  // From here pn 65000 is missing at the receiver: its en stays while 8191 more go out.
  int accepted = 0;
  while (offer(65000)) ASSERT_LT(++accepted, 9000) << "the window never closed";
  EXPECT_EQ(accepted, kFlowWindow - 1);
  EXPECT_EQ(s_->packetNo(), static_cast<uint16_t>(65000 + kFlowWindow - 1)) << "wrapped past 65535";
  EXPECT_EQ(s_->outstanding(), kFlowWindow - 1);
  EXPECT_EQ(s_->overflowCount(), 1);
  // A frame of three pieces needs room for three.
  tuning_.packetLen = 10;
  uint8_t thirty[30] = {};
  const uint16_t lastSn = static_cast<uint16_t>(65000 + kFlowWindow - 2);
  auto a = ka2(lastSn, 0xFFFFFFFF, static_cast<uint16_t>(65000 + 2));
  s_->InputAckData(a.data(), 20);
  EXPECT_EQ(s_->SendFrame(1, 0, 0, 0, thirty, 30), 1) << "8189 outstanding + 3 > 8191";
  a = ka2(lastSn, 0xFFFFFFFF, static_cast<uint16_t>(65000 + 3));
  s_->InputAckData(a.data(), 20);
  EXPECT_EQ(s_->SendFrame(1, 0, 0, 0, thirty, 30), 0);
}

TEST_F(XruTest, AFrameNoWindowHoldsIsRefusedForGood) {
  // One-byte pieces: 8191 is the most an empty window takes, 8192 never fit.
  tuning_.packetLen = 1;
  std::vector<uint8_t> data(kFlowWindow, 5);
  EXPECT_EQ(s_->SendFrame(1, 0, 0, 1, data.data(), kFlowWindow), kFrameTooLarge);
  EXPECT_FALSE(s_->hasUnsent());
  EXPECT_EQ(s_->packetNo(), 0) << "nothing built";
  EXPECT_EQ(s_->overflowCount(), 0);
  EXPECT_EQ(s_->SendFrame(1, 0, 0, 1, data.data(), kFlowWindow - 1), 0);
  EXPECT_EQ(s_->packetNo(), kFlowWindow - 1);
}

TEST_F(XruTest, KeepalivesMeasureTheRoundTripAndASilentChannelIsSkipped) {
  run(310);
  auto kv = owner_.take("KV2");
  ASSERT_EQ(kv.size(), 1u);
  const auto& k = kv[0];
  EXPECT_EQ(k.size(), 20u);
  EXPECT_EQ(get_be16(k.data() + 8), 0) << "a keepalive takes an sn";
  EXPECT_EQ(get_be32(k.data() + 12), g_tick);
  EXPECT_EQ(k[19], xor_of(k.data(), 19));
  EXPECT_EQ(get_be16(k.data() + 10), 0);
  EXPECT_EQ(k[16] | k[17] | k[18], 0);
  // Echoed 40 ms later: the channel's delay is 40 ms after its second.
  const uint32_t sentAt = get_be32(k.data() + 12);
  g_tick += 40;
  const auto echo = kv2(0, 0, sentAt);
  s_->InputAckData(echo.data(), 20);
  run(1000);
  EXPECT_EQ(s_->transDelay(0), 40);
  // A whole second without any echo: delay -1, and no channel is chosen for data.
  owner_.sent.clear();
  run(1100);
  ASSERT_EQ(s_->transDelay(0), -1);
  ASSERT_EQ(s_->SendFrame(1, 0, 0, 0, nullptr, 0), 0);
  run(50);
  EXPECT_TRUE(owner_.take("KD2").empty());
  EXPECT_TRUE(s_->hasUnsent());
}

TEST_F(XruTest, StreamAndSessionEndGoOutNowAndTwiceMoreFromTheOwnersSteps) {
  s_->DelStream(1, 5);
  s_->DelSession();
  const auto ks = owner_.take("KS2");
  const auto ke = owner_.take("KE2");
  ASSERT_EQ(ks.size(), 1u);
  ASSERT_EQ(ke.size(), 1u);
  ASSERT_EQ(owner_.again.size(), 2u);
  EXPECT_EQ(owner_.againRounds, (std::vector<int>{2, 2}));
  EXPECT_EQ(owner_.again[0], ks[0]);
  EXPECT_EQ(owner_.again[1], ke[0]);
  const std::vector<uint8_t> wantKs = [] {
    std::vector<uint8_t> d(24, 0);
    std::memcpy(d.data(), "KS2", 3);
    put_be32(d.data() + 4, kSession);
    d[18] = 0x10;
    d[19] = 5;
    d[23] = xor_of(d.data(), 23);
    return d;
  }();
  std::vector<uint8_t> wantKe(12, 0);
  std::memcpy(wantKe.data(), "KE2", 3);
  put_be32(wantKe.data() + 4, kSession);
  wantKe[11] = xor_of(wantKe.data(), 11);
  EXPECT_EQ(ks[0], wantKs);
  EXPECT_EQ(ke[0], wantKe);
}

TEST_F(XruTest, PacingHoldsEachChannelToItsByteBudget) {
  // Without flow control the channel opens at the initial bitrate; with it, already probing
  // at twice that, so that a first key frame does not queue behind the source's own rate.
  struct Case {
    int flowctrl;
    size_t least, most;
  };
  // Half a second's budget, 4096 or 8192 bytes, in 1040-byte packets (the last one passes
  // while budget is left).
  const Case cases[] = {{0, 3000, 6000}, {1, 7000, 10500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flowctrl);
    s_.reset();
    owner_.sent.clear();
    tuning_.initSendBitrate = 64;  // 8192 bytes a second
    tuning_.flowctrlMode = c.flowctrl;
    s_ = XRUSender::Open(1, &owner_, kSession, &tuning_);
    std::vector<uint8_t> big(40000, 1);
    ASSERT_EQ(s_->SendFrame(1, 0, 0, 1, big.data(), static_cast<int>(big.size())), 0);
    run(500);
    size_t bytes = 0;
    for (const auto& d : owner_.take("KD2")) bytes += d.size();
    EXPECT_GE(bytes, c.least);
    EXPECT_LE(bytes, c.most);
  }
}

}  // namespace

namespace {

// The once-a-second rate step alone: one case per rule, each from a channel state as the
// earlier seconds left it. Tuning: flow control on, start at 512 kbit/s, ceiling 4000,
// growth 105 (5% times the multiplier), drop threshold 10%, target 1.5 x minimum + 300 ms.
TEST(XruRateStep, EachRuleOfTheStep) {
  struct Case {
    const char* why;
    int flow;
    int targetSetting;
    // State before.
    StartUp startUp;
    int minDelay;
    double multi;
    int lastAcked;
    // The second.
    int delay, acks, skipped, acked;
    bool idle;
    // After.
    int pace, estimate, drop;
    double multiAfter;
    StartUp startUpAfter;
  };
  const StartUp I = StartUp::Initial, C = StartUp::Computed;
  const Case cases[] = {
      {"starting, few acknowledgements: the initial rate", 1, 1, I, 100, 1, 0, 100, 3, 0, 1000, false, 512, 1000, 0, 2,
       I},
      {"more than four: computed from the next second", 1, 1, I, 100, 1, 0, 100, 5, 0, 1000, false, 512, 1000, 0, 2, C},
      {"under the target: grows by 5% times the doubled multiplier", 1, 1, C, 100, 1, 0, 100, 5, 0, 1000, false, 1100,
       1000, 0, 2, C},
      {"the multiplier keeps growing up to 64", 1, 1, C, 100, 40, 0, 100, 5, 0, 1000, false, 4000, 1000, 0, 64, C},
      {"between the target and 1.5 times it: holds at the estimate", 1, 1, C, 100, 4, 0, 500, 5, 0, 1000, false, 1000,
       1000, 0, 1, C},
      {"twice the target and falling acknowledgements: cut as they fell", 1, 1, C, 100, 4, 2000, 1000, 5, 0, 1000,
       false, 400, 1000, 0, 1, C},
      {"1.5 times the target, steady: cut by 5%", 1, 1, C, 100, 4, 1000, 800, 5, 0, 1000, false, 950, 1000, 0, 1, C},
      {"losses are added back to the estimate", 1, 1, C, 100, 1, 0, 100, 90, 10, 1000, false, 1222, 1111, 10, 2, C},
      {"over the drop threshold: no growth multiplier", 1, 1, C, 100, 8, 0, 400, 60, 40, 1000, false, 1749, 1666, 40, 1,
       C},
      {"more than half lost: the estimate is what arrived", 1, 1, C, 100, 8, 0, 400, 40, 60, 1000, false, 1050, 1000,
       60, 1, C},
      {"a sample too small for a percentage counts as the threshold", 1, 1, C, 100, 1, 0, 100, 2, 1, 1000, false, 512,
       1111, 10, 2, C},
      {"no round trip: half the estimate", 1, 1, C, 100, 4, 0, -1, 5, 0, 1000, false, 500, 1000, 0, 1, C},
      {"never below 64 kbit/s", 1, 1, C, 100, 4, 0, -1, 5, 0, 0, false, 64, 64, 0, 1, C},
      {"a long fixed target grows by 1.73 at 1.5 s", 1, 5000, C, 100, 1, 0, 1500, 5, 0, 1000, false, 1080, 1000, 0,
       1.73, C},
      {"five seconds without sending: starts over, probing again", 1, 1, C, 100, 1, 0, 100, 0, 0, 1000, true, 1024,
       1000, 100, 2, I},
      {"without flow control: paced at the ceiling", 0, 1, C, 100, 1, 0, 100, 5, 0, 1000, false, 4000, 1000, 0, 2, C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    XRUTuning t;
    t.flowctrlMode = c.flow;
    t.targetDelay = c.targetSetting;
    t.initSendBitrate = 512;
    RateState st;
    st.probing = false;  // below
    st.startUp = c.startUp;
    st.minDelay = c.minDelay;
    st.multi = c.multi;
    st.lastAckedKbps = c.lastAcked;
    RateSecond in;
    in.delay = c.delay;
    in.acks = c.acks;
    in.skipped = c.skipped;
    in.ackedKbps = c.acked;
    in.idle = c.idle;
    const RateDecision d = rateStep(t, in, st);
    EXPECT_EQ(d.pace, c.pace);
    EXPECT_EQ(d.estimate, c.estimate);
    EXPECT_EQ(d.dropPercent, c.drop);
    EXPECT_DOUBLE_EQ(st.multi, c.multiAfter);
    EXPECT_EQ(st.startUp, c.startUpAfter);
    EXPECT_EQ(st.lastAckedKbps, c.acked);
  }
  // Probing: paced at twice the rate until the delay first passes the target.
  XRUTuning t;
  t.flowctrlMode = 1;
  t.initSendBitrate = 512;
  RateState st;
  st.minDelay = 100;
  RateSecond in;
  in.delay = 100;
  in.acks = 3;
  in.ackedKbps = 500;
  EXPECT_EQ(rateStep(t, in, st).pace, 1024) << "the initial rate, doubled";
  in.delay = 500;  // over the target of 450
  EXPECT_EQ(rateStep(t, in, st).pace, 512);
  in.delay = 100;
  EXPECT_EQ(rateStep(t, in, st).pace, 512) << "probing ends for good";
  in.idle = true;
  EXPECT_EQ(rateStep(t, in, st).pace, 1024) << "and starts again after an idle spell";
}

}  // namespace

namespace {

// A session client whose socket never runs dry, with zero-length datagrams (read and
// ignored): a step stops taking them at its bound, and a quiet socket ends it early.
struct FloodUser : KRUCUser {
  int left = 0;
  int taken = 0;
  int krucSendData(uint32_t, uint16_t, int, const uint8_t*, int) override { return 0; }
  int krucRecvData(uint8_t*, int, uint32_t*, uint16_t*) override {
    if (left == 0) return -1;
    --left;
    ++taken;
    return 0;
  }
  void krucSetTransBitrate(int) override {}
  void krucRequestKeyFrame(int, int, int) override {}
};

TEST(KrucFlood, EachStepTakesABoundedShareOfAFlood) {
  FloodUser user;
  auto k = KRUC::Init(1, &user, nullptr);
  ASSERT_TRUE(k);
  user.left = 100000;
  k->Timer();
  EXPECT_EQ(user.taken, kMaxDatagramsPerStep);
  k->Timer();
  EXPECT_EQ(user.taken, 2 * kMaxDatagramsPerStep) << "the rest waits for the next steps";
  user.left = 3;
  user.taken = 0;
  k->Timer();
  EXPECT_EQ(user.taken, 3);
}

}  // namespace
