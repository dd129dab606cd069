// A producer's uploader against the simulated upload receiver: stream requests, sessions and
// their ends, datagrams the uploader must not believe, and frames assembled by the receiver.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "upload_rig.h"

using namespace uploadtest;

namespace {

class UploadSessionTest : public ::testing::Test {
 protected:
  UploadSessionTest() {
    g_offset = 0;
    OBL_SetTickHook(shifted_tick);
  }
  ~UploadSessionTest() override {
    dev.u.reset();
    OBL_SetTickHook(nullptr);
  }

  // Asks rx for IV idx with the token and waits until the stream runs.
  bool startStreaming(Producer& p, Receiver& r, const char* token, int idx = 0) {
    if (Uploader_StartStream(p.u.get(), "IV", idx, "127.0.0.1", r.portText().c_str(), token) != 0) return false;
    return p.pump(3000, [&] { return p.streaming(idx); });
  }

  // Offers a frame until the uploader takes it (0) or refuses it (negative).
  static int offer(Producer& p, const char* type, int idx, const std::vector<uint8_t>& f, uint16_t no) {
    const bool video = type[1] == 'V';
    for (int w = 0; w < 5000; ++w) {
      const int r =
          Uploader_WriteFrame(p.u.get(), type, idx, f.data(), static_cast<int>(f.size()), f[8], no, video ? 1 : 0);
      if (r != 1) return r;
      p.step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
  }

  // Writes video (a key frame every 10) and audio frames of input idx; returns the md5 of
  // each by (kind, frame number).
  static std::map<std::pair<int, int>, std::string> writeFrames(Producer& p, int idx, int count, size_t videoBytes,
                                                                uint32_t seed, int first = 0) {
    std::map<std::pair<int, int>, std::string> sent;
    for (int n = first; n < first + count; ++n) {
      const auto v = makeFrame(static_cast<uint32_t>(n * 40), n % 10 == 0, videoBytes + static_cast<size_t>(n),
                               seed + static_cast<uint32_t>(n));
      EXPECT_EQ(offer(p, "IV", idx, v, static_cast<uint16_t>(n)), 0) << "video " << n;
      sent[{1, n}] = md5hex(v.data(), v.size());
      const auto a =
          makeFrame(static_cast<uint32_t>(n * 40 + 20), false, 160, seed + 100000u + static_cast<uint32_t>(n));
      EXPECT_EQ(offer(p, "IA", idx, a, static_cast<uint16_t>(n)), 0) << "audio " << n;
      sent[{2, n}] = md5hex(a.data(), a.size());
    }
    return sent;
  }

  static std::map<std::pair<int, int>, std::string> received(const Receiver& r, int idx = -1) {
    std::map<std::pair<int, int>, std::string> got;
    for (const auto& f : r.records("frame"))
      if (idx < 0 || f["idx"].GetInt() == idx) got[{f["kind"].GetInt(), f["no"].GetInt()}] = f["md5"].GetString();
    return got;
  }

  Utilities utilities;
  Producer dev;
};

TEST_F(UploadSessionTest, FramesArriveWholeThroughTheReceiver) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk-1": {"name": "one"}}, "puid": "PU-TEST"})"));
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_TRUE(startStreaming(dev, rx, "tk-1"));
  const auto req = rx.records("addreq");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0]["layout_ok"].GetBool()) << rx.recordText();
  EXPECT_TRUE(req[0]["token_ok"].GetBool());
  EXPECT_STREQ(req[0]["reset"].GetString(), "1");
  EXPECT_STREQ(req[0]["type"].GetString(), "IV");
  EXPECT_STREQ(req[0]["idx"].GetString(), "0");
  EXPECT_STREQ(req[0]["stream"].GetString(), "0");
  // Adaptive: the encoder starts at the bitrate control's share, audio once.
  ASSERT_EQ(dev.calls.startVideo.size(), 1u);
  EXPECT_EQ(std::get<0>(dev.calls.startVideo[0]), 0);
  EXPECT_EQ(dev.calls.startAudio, std::vector<int>{0});

  // Frames of 3000 bytes and more: three pieces and up, key frames among them.
  const auto sent = writeFrames(dev, 0, 60, 3000, 7);
  ASSERT_TRUE(dev.pump(5000, [&] { return received(rx).size() == sent.size(); })) << rx.recordText();
  EXPECT_EQ(received(rx), sent);
  std::map<int, int> lastNo;
  for (const auto& f : rx.records("frame")) {
    const int kind = f["kind"].GetInt();
    const int no = f["no"].GetInt();
    if (lastNo.count(kind)) {
      EXPECT_EQ(no, lastNo[kind] + 1) << "in order, once";
    }
    lastNo[kind] = no;
    EXPECT_EQ(f["type"].GetInt(), 1) << "audio travels in its video input's stream";
    if (kind == 1) {
      EXPECT_EQ(f["key"].GetBool(), no % 10 == 0);
    }
  }
  EXPECT_TRUE(rx.records("fault").empty()) << rx.recordText();
}

TEST_F(UploadSessionTest, UnansweredRequestIsAskedFourTimesThreeSecondsApart) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {"ignore_first": 99}}})"));
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_EQ(Uploader_StartStream(dev.u.get(), "IV", 0, "127.0.0.1", rx.portText().c_str(), "tk"), 0);
  auto asked = [&](size_t n) { return dev.pump(2000, [&] { return rx.records("addreq").size() >= n; }); };
  ASSERT_TRUE(asked(1));
  g_offset += 2500;
  dev.pump(100);
  EXPECT_EQ(rx.records("addreq").size(), 1u) << "not before 3 s";
  for (size_t n = 2; n <= 4; ++n) {
    g_offset += 3001;
    ASSERT_TRUE(asked(n)) << n;
  }
  EXPECT_TRUE(dev.u->kruc->hasPendingRequest());
  g_offset += 3001;
  dev.pump(300);
  EXPECT_EQ(rx.records("addreq").size(), 4u);
  EXPECT_FALSE(dev.u->kruc->hasPendingRequest()) << "abandoned after the 4th send";
  for (const auto& r : rx.records("addreq")) EXPECT_STREQ(r["reset"].GetString(), "1");
}

TEST_F(UploadSessionTest, StreamExistIsAGrant) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {"result": "Stream Exist"}}})"));
  ASSERT_TRUE(dev.init(1, 2));
  ASSERT_TRUE(startStreaming(dev, rx, "tk"));
  // Wireless: the encoder starts at its target settings.
  ASSERT_EQ(dev.calls.startVideo.size(), 1u);
  EXPECT_EQ(dev.calls.startVideo[0], std::make_tuple(0, 8192, 25));
}

TEST_F(UploadSessionTest, ReceiverStreamDeleteStopsThatInputOnly) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"t0": {}, "t1": {}}})"));
  ASSERT_TRUE(dev.init(2, 3));
  ASSERT_TRUE(startStreaming(dev, rx, "t0", 0));
  ASSERT_TRUE(startStreaming(dev, rx, "t1", 1));
  const auto req = rx.records("addreq");
  ASSERT_EQ(req.size(), 2u);
  EXPECT_STREQ(req[1]["reset"].GetString(), "0") << "the second stream joins the session";
  writeFrames(dev, 0, 5, 500, 1);
  writeFrames(dev, 1, 5, 500, 2);
  const XRUSender* x = dev.u->kruc->sender();
  ASSERT_TRUE(dev.pump(3000, [&] { return received(rx).size() == 10u && x->expectPacketNo() == x->packetNo(); }));
  const uint16_t expect = x->expectPacketNo();

  // KS2 with its echo fields zero: the stream ends, the echo step is skipped.
  ASSERT_EQ(rx.control("KS2 1 0 noecho"), "OK");
  ASSERT_TRUE(dev.pump(2000, [&] { return !dev.streaming(0); }));
  EXPECT_LT(static_cast<uint16_t>(x->expectPacketNo() - expect), 0x8000) << "a zero echo must not reset en";
  const auto v = makeFrame(400, true, 100, 3);
  EXPECT_EQ(Uploader_WriteFrame(dev.u.get(), "IV", 0, v.data(), static_cast<int>(v.size()), 1, 10, 1), -1);
  EXPECT_TRUE(dev.streaming(1));
  EXPECT_EQ(offer(dev, "IV", 1, v, 10), 0);
  ASSERT_TRUE(dev.pump(3000, [&] { return received(rx, 1).count({1, 10}) == 1; }));
  EXPECT_EQ(received(rx, 0).size(), 10u) << "nothing more of input 0";

  // KS2 carrying the echo: the last stream ends, the echo still counts.
  ASSERT_EQ(rx.control("KS2 1 1"), "OK");
  ASSERT_TRUE(dev.pump(2000, [&] { return !dev.streaming(1); }));
  EXPECT_TRUE(dev.u->kruc->hasSession());
}

TEST_F(UploadSessionTest, AFrameTooLargeEverToSendIsDroppedAndTheStreamGoesOnAtTheNextKeyFrame) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}})"));
  dev.tuning.packetLen = 100;
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_TRUE(startStreaming(dev, rx, "tk"));
  // Frame 1, a key frame of 820 KB, needs 8200 pieces of 100 bytes: more than the 8191 that
  // even an empty window holds. Frames 2 to 4 depend on it; 5 is the next key frame.
  std::map<std::pair<int, int>, std::string> want;
  for (int n = 0; n < 9; ++n) {
    const bool key = n == 0 || n == 1 || n == 5;
    const auto f = makeFrame(static_cast<uint32_t>(n * 40), key, n == 1 ? 820000 : 300, 40u + static_cast<uint32_t>(n));
    ASSERT_EQ(offer(dev, "IV", 0, f, static_cast<uint16_t>(n)), 0) << n;
    if (n == 0 || n >= 5) want[{1, n}] = md5hex(f.data(), f.size());
  }
  ASSERT_TRUE(dev.pump(5000, [&] { return received(rx).size() >= want.size(); })) << rx.recordText();
  dev.pump(200);
  EXPECT_EQ(received(rx), want);
  EXPECT_TRUE(dev.u->frames.empty());
  EXPECT_EQ(dev.u->kruc->sender()->overflowCount(), 0) << "refused for good, not counted as a full window";
  EXPECT_TRUE(rx.records("fault").empty()) << rx.recordText();
}

TEST_F(UploadSessionTest, ReceiverSilenceEndsTheSessionWithThreeKE2) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}})"));
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_TRUE(startStreaming(dev, rx, "tk"));
  ASSERT_EQ(rx.control("SILENT 1"), "OK");
  // The clock is the real one moved on by hand: 7 s of silence leave the real time that a
  // loaded machine takes for the steps between here and the look 3 s before the limit.
  g_offset += 7000;
  dev.pump(200);
  EXPECT_TRUE(dev.u->kruc->hasSession());
  g_offset += 3100;
  ASSERT_TRUE(dev.pump(1000, [&] { return !dev.u->kruc->hasSession(); }));
  ASSERT_TRUE(dev.pump(1000, [&] { return rx.stats()["ke2_in"].GetInt() == 3; })) << rx.recordText();
  EXPECT_FALSE(dev.streaming());
  EXPECT_EQ(dev.u->transBitrate, dev.tuning.initTransBitrate) << "back to the configured transmit bitrate";
}

TEST_F(UploadSessionTest, ANewReceiverEndsTheOldSessionFirst) {
  Receiver a, b;
  ASSERT_TRUE(a.start(R"({"tokens": {"tk": {}}, "session_base": 1000})"));
  ASSERT_TRUE(b.start(R"({"tokens": {"tk": {}}, "session_base": 2000})"));
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_TRUE(startStreaming(dev, a, "tk"));
  const uint32_t oldSession = dev.u->kruc->sessionId();
  ASSERT_EQ(Uploader_StartStream(dev.u.get(), "IV", 0, "127.0.0.1", b.portText().c_str(), "tk"), 0);
  // The first KE2 leaves before the new request, its copies from the steps that follow.
  EXPECT_EQ(a.stats()["ke2_in"].GetInt(), 1) << "KE2 leaves before the new request";
  ASSERT_TRUE(dev.pump(3000, [&] { return dev.streaming(0) && a.stats()["ke2_in"].GetInt() == 3; }));
  EXPECT_NE(dev.u->kruc->sessionId(), oldSession);
  const auto req = b.records("addreq");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_STREQ(req[0]["reset"].GetString(), "1");
  const auto f = makeFrame(0, true, 2000, 9);
  ASSERT_EQ(offer(dev, "IV", 0, f, 0), 0);
  ASSERT_TRUE(dev.pump(3000, [&] { return received(b).size() == 1u; }));
  EXPECT_TRUE(received(a).empty());
}

TEST_F(UploadSessionTest, SpoofedAndBrokenDatagramsChangeNothing) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}})"));
  ASSERT_TRUE(dev.init(1, 3));
  ASSERT_TRUE(startStreaming(dev, rx, "tk"));
  auto sent = writeFrames(dev, 0, 10, 1500, 4);
  ASSERT_TRUE(dev.pump(3000, [&] { return received(rx).size() == sent.size(); }));
  const uint32_t session = dev.u->kruc->sessionId();
  for (const char* fault : {"SPOOF KE2", "BADXOR", "WRONGSESSION"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(rx.control(fault), "OK");
    dev.pump(100);
    ASSERT_TRUE(dev.u->kruc->hasSession());
    EXPECT_EQ(dev.u->kruc->sessionId(), session);
    EXPECT_TRUE(dev.streaming());
  }
  // Frames written after them still flow in the same session.
  const auto more = writeFrames(dev, 0, 10, 1500, 5, 10);
  sent.insert(more.begin(), more.end());
  ASSERT_TRUE(dev.pump(3000, [&] { return received(rx).size() == sent.size(); }));
  EXPECT_EQ(dev.u->kruc->sessionId(), session);
  // Acknowledgements from another port do not keep a silent receiver's session alive.
  ASSERT_EQ(rx.control("SILENT 1"), "OK");
  dev.pump(200);  // what the receiver sent before it fell silent
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(rx.control("SPOOF KA2"), "OK");
    g_offset += 2100;
    dev.pump(50);
  }
  ASSERT_TRUE(dev.pump(1000, [&] { return !dev.u->kruc->hasSession(); }));
  ASSERT_TRUE(dev.pump(1000, [&] { return rx.stats()["ke2_in"].GetInt() == 3; }));
}

TEST_F(UploadSessionTest, TwoProducersUploadToTwoReceiversAtOnce) {
  Receiver a, b;
  ASSERT_TRUE(a.start(R"({"tokens": {"ta": {}}, "puid": "PU-A"})"));
  ASSERT_TRUE(b.start(R"({"tokens": {"tb": {}}, "puid": "PU-B"})"));
  Producer other;
  // Each with its own upload mode and sender tuning: neither start nor setting reaches the other.
  ASSERT_TRUE(dev.init(1, 3, "PU-A"));
  dev.u->tuning->packetLen = 500;
  ASSERT_TRUE(other.init(1, 2, "PU-B"));
  other.u->tuning->packetLen = 1400;
  EXPECT_EQ(dev.u->tuning->flowctrlMode, 1);
  EXPECT_EQ(other.u->tuning->flowctrlMode, 0);
  ASSERT_EQ(Uploader_StartStream(dev.u.get(), "IV", 0, "127.0.0.1", a.portText().c_str(), "ta"), 0);
  ASSERT_EQ(Uploader_StartStream(other.u.get(), "IV", 0, "127.0.0.1", b.portText().c_str(), "tb"), 0);
  for (int i = 0; i < 3000 && !(dev.streaming() && other.streaming()); ++i) {
    dev.step();
    other.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(dev.streaming() && other.streaming());
  std::map<std::pair<int, int>, std::string> wantA, wantB;
  for (int n = 0; n < 150; ++n) {
    const auto fa = makeFrame(static_cast<uint32_t>(n * 40), n % 25 == 0, 2500, 1000u + static_cast<uint32_t>(n));
    const auto fb = makeFrame(static_cast<uint32_t>(n * 40), n % 25 == 0, 1800, 5000u + static_cast<uint32_t>(n));
    ASSERT_EQ(offer(dev, "IV", 0, fa, static_cast<uint16_t>(n)), 0);
    ASSERT_EQ(offer(other, "IV", 0, fb, static_cast<uint16_t>(n)), 0);
    wantA[{1, n}] = md5hex(fa.data(), fa.size());
    wantB[{1, n}] = md5hex(fb.data(), fb.size());
  }
  for (int i = 0; i < 5000 && !(received(a).size() == 150u && received(b).size() == 150u); i += 5) {
    for (int k = 0; k < 5; ++k) {
      dev.step();
      other.step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(received(a), wantA);
  EXPECT_EQ(received(b), wantB);
  // 2508 bytes a frame in 500-byte pieces, 1808 in 1400-byte ones (keepalives and resends aside).
  EXPECT_GE(a.stats()["kd2"].GetInt(), 150 * 6);
  EXPECT_LT(b.stats()["kd2"].GetInt(), 150 * 3);
  // Ending one leaves the other alone.
  other.u.reset();
  dev.pump(200);
  EXPECT_TRUE(dev.streaming());
  EXPECT_EQ(b.stats()["ke2_in"].GetInt(), 3);
  EXPECT_EQ(a.stats()["ke2_in"].GetInt(), 0);
}

TEST_F(UploadSessionTest, StreamRequestsAreCheckedAndEscaped) {
  const std::string odd = "a\"b<c&d'e>f";
  const std::string longest(127, 't');
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"a\"b<c&d'e>f": {"name": "odd"}, ")" + longest + R"(": {"name": "long"},
                           "named": {"name": "named"}}})"));
  ASSERT_TRUE(dev.init(3, 3));
  Uploader* u = dev.u.get();
  const std::string port = rx.portText();
  struct Case {
    const char* type;
    int idx;
    std::string addr, port, token;
    int want;
  };
  const Case refused[] = {
      {"OA", 0, "127.0.0.1", port, "x", 1005},
      {"IV", 0, "255.255.255.255", port, "x", 1006},
      {"IV", 0, "0.0.0.0", port, "x", 1006},
      {"IV", 0, "bad host!", port, "x", 1006},
      {"IV", 0, std::string(64, 'h'), port, "x", 1006},
      {"IV", 0, "127.0.0.1", "0", "x", 1006},
      {"IV", 0, "127.0.0.1", "70000", "x", 1006},
      {"IV", 0, "127.0.0.1", "12ab", "x", 1006},
      {"IV", 0, "127.0.0.1", port, std::string(128, 't'), 1006},
      {"IV", 64, "127.0.0.1", port, "x", 1006},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.addr + ":" + c.port + " " + c.type);
    EXPECT_EQ(Uploader_StartStream(u, c.type, c.idx, c.addr.c_str(), c.port.c_str(), c.token.c_str()), c.want);
  }
  dev.pump(100);
  EXPECT_TRUE(rx.records("addreq").empty());

  // Markup in a token is escaped; the longest token the field holds goes out whole.
  ASSERT_EQ(Uploader_StartStream(u, "IV", 0, "127.0.0.1", port.c_str(), odd.c_str()), 0);
  ASSERT_TRUE(dev.pump(3000, [&] { return dev.streaming(0); }));
  ASSERT_EQ(Uploader_StartStream(u, "IV", 1, "127.0.0.1", port.c_str(), longest.c_str()), 0);
  ASSERT_TRUE(dev.pump(3000, [&] { return dev.streaming(1); }));
  // A host name waits for the host-name cache without holding the step up.
  ASSERT_EQ(Uploader_StartStream(u, "IV", 2, "localhost", port.c_str(), "named"), 0);
  ASSERT_TRUE(dev.pump(5000, [&] { return dev.streaming(2); })) << rx.recordText();
  const auto req = rx.records("addreq");
  ASSERT_EQ(req.size(), 3u);
  for (const auto& r : req) {
    EXPECT_TRUE(r["layout_ok"].GetBool());
    EXPECT_TRUE(r["token_ok"].GetBool());
  }
  EXPECT_STREQ(req[0]["name"].GetString(), "odd");
  EXPECT_STREQ(req[1]["name"].GetString(), "long");
  EXPECT_STREQ(req[2]["name"].GetString(), "named");

  // A name nobody resolves is given up after the time a request is asked for.
  ASSERT_EQ(Uploader_StartStream(u, "IV", 0, "no-such-host.invalid", port.c_str(), "named"), 0);
  dev.pump(300);
  EXPECT_EQ(u->pending.size(), 1u);
  g_offset += 12001;
  dev.pump(100);
  EXPECT_TRUE(u->pending.empty());
  EXPECT_EQ(rx.records("addreq").size(), 3u);
}

TEST_F(UploadSessionTest, WrittenFramesWaitForKeyFramesAndTheQueueIsBounded) {
  Receiver rx;
  ASSERT_TRUE(rx.start(R"({"tokens": {"tk": {}}})"));
  ASSERT_TRUE(dev.init(1, 3));
  Uploader* u = dev.u.get();
  auto write = [&](const char* type, int idx, const std::vector<uint8_t>& f, int no, int video) {
    return Uploader_WriteFrame(u, type, idx, f.data(), static_cast<int>(f.size()), f.size() >= 9 ? f[8] : 0,
                               static_cast<uint16_t>(no), video);
  };
  const auto key = makeFrame(0, true, 500, 1);
  EXPECT_EQ(write("IV", 0, key, 0, 1), -1) << "the stream has not started";
  ASSERT_TRUE(startStreaming(dev, rx, "tk"));
  struct Case {
    const char* type;
    int idx;
    std::vector<uint8_t> frame;
    int want;
    const char* why;
  };
  const Case cases[] = {
      {"XX", 0, key, -1, "unknown resource type"},
      {"IV", 1, key, -1, "no such input"},
      {"IV", 0, std::vector<uint8_t>(11, 1), -1, "no room for the media frame head"},
      {"IV", 0, makeFrame(0, false, 500, 2), 0, "dropped: waiting for the first key frame"},
      {"IA", 0, makeFrame(10, false, 100, 3), 0, "audio waits for it too"},
      {"IV", 0, makeFrame(40, true, 500, 4), 0, "the first key frame"},
      {"IA", 0, makeFrame(50, false, 100, 5), 0, "audio then flows"},
  };
  int no = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(write(c.type, c.idx, c.frame, no++, c.type[1] == 'V'), c.want);
  }
  ASSERT_EQ(Uploader_SetEnableAudio(u, 0, "0"), 0);
  EXPECT_EQ(write("IA", 0, makeFrame(60, false, 100, 6), no++, 0), 0) << "dropped: audio is off";
  ASSERT_TRUE(dev.pump(3000, [&] { return received(rx).size() == 2u; }));
  dev.pump(200);
  const auto got = received(rx);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count({1, 5}) && got.count({2, 6})) << "only the key frame and the audio after it";

  // Everything sent so far acknowledged first: a packet still unanswered when the receiver
  // falls silent would be sent again and keep the sender's list busy.
  ASSERT_TRUE(dev.pump(3000, [&] {
    const XRUSender* s = u->kruc->sender();
    return s->outstanding() == 0 && !s->hasUnsent();
  }));
  // A silent receiver: after a whole second without a round trip nothing is sent, frames queue.
  ASSERT_EQ(rx.control("SILENT 1"), "OK");
  ASSERT_TRUE(dev.pump(3000, [&] { return u->kruc->sender()->transDelay(0) == -1; }));
  // The first frame fills the sender's list; the next ones wait in the uploader's queue.
  // A packet the sender sent while the receiver fell silent stays unanswered and keeps its
  // list busy: then the first frame waits in the queue too.
  const size_t held = u->kruc->sender()->hasUnsent() ? 3u : 2u;
  for (uint32_t ts : {1000u, 1040u, 1080u}) ASSERT_EQ(write("IV", 0, makeFrame(ts, ts == 1000, 500, ts), no++, 1), 0);
  ASSERT_EQ(u->frames.size(), held);
  // Video that would make the queue span more than the audio priority time is held back...
  EXPECT_EQ(write("IV", 0, makeFrame(1040 + 32001, false, 500, 9), no, 1), 1);
  EXPECT_EQ(u->frames.size(), held);
  // ...audio is not, and a queue spanning more than 32 s is emptied: video waits for a key frame.
  ASSERT_EQ(Uploader_SetEnableAudio(u, 0, "1"), 0);
  EXPECT_EQ(write("IA", 0, makeFrame(1040 + 32001, false, 100, 10), no++, 0), 0);
  EXPECT_EQ(u->queueFlushes, 1);
  EXPECT_EQ(u->frames.size(), 0u);
  EXPECT_TRUE(u->iv[0].waitIF);
  EXPECT_EQ(write("IV", 0, makeFrame(33100, false, 500, 11), no++, 1), 0);
  EXPECT_EQ(u->frames.size(), 0u) << "not a key frame";
  // Timestamps that never advance: the queue is bounded in bytes as well.
  const auto big = makeFrame(40000, true, 1 << 20, 12);
  int written = 0;
  while (u->queueFlushes == 1 && written < 80) {
    ASSERT_EQ(write("IV", 0, big, no++, 1), 0);
    ++written;
  }
  EXPECT_EQ(u->queueFlushes, 2);
  EXPECT_EQ(written, 64) << "64 MiB and one more frame";
}

}  // namespace
