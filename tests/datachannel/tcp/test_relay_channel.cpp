// TCP channels to the simulated media relay: opening, the answer byte, frames both ways,
// keepalives, end of stream and the relay's injected faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "obl/obl.h"
#include "relay_process.h"
#include "testsupport/sockets.h"
#include "wbt/wbt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wbttest::RelayProcess;

// One record for write_records: type is the frame type byte written ahead of data, and the tests
// compare it with the type WBT_RecvFrame reports.
struct Frame {
  int type;
  Bytes data;
};

// Builds deterministic filler bytes from seed, taking the top byte of each step, so a given seed
// always gives the same frame. Byte 8 is then overwritten with key. The receive tests read that
// byte back as the key flag, so frames of 8 bytes or fewer always count as non-key.
Bytes media_frame(std::size_t size, std::uint8_t key, std::uint32_t seed) {
  Bytes f(size);
  // Folds the seed once before the byte loop, so that neighbouring seeds do not start from
  // neighbouring states.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : f) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  if (size > 8) f[8] = key;
  return f;
}

// Records the relay streams: u32 length, then the frame type byte and the frame.
std::string write_records(const std::string& dir, const std::vector<Frame>& frames) {
  const std::string path = dir + "/frames.rec";
  std::ofstream f(path, std::ios::binary);
  for (const Frame& fr : frames) {
    // The length covers the type byte as well as the frame. For example, a 12-byte frame is
    // written as length 13, then the type byte, then 12 bytes.
    const std::uint32_t n = static_cast<std::uint32_t>(fr.data.size() + 1);
    // The length is little-endian: 300 becomes the bytes 0x2C 0x01 0x00 0x00.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    f.write(reinterpret_cast<const char*>(le), 4);
    f.put(static_cast<char>(fr.type));
    f.write(reinterpret_cast<const char*>(fr.data.data()), static_cast<std::streamsize>(fr.data.size()));
  }
  return path;
}

// Each test owns at most one channel in h_. Loops that open a channel per case close it themselves
// and reset h_, so TearDown never closes it twice.
class RelayChannel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WBT_StartUp(), 0); }
  void TearDown() override {
    if (h_) WBT_Close(h_);
    WBT_CleanUp();
  }
  // Connect status until it is no longer 1.
  int connect(int port, const char* token = "good", const char* chdata = nullptr, const char* chid = nullptr,
              const char* host = nullptr) {
    // A non-zero result from WBT_Create is returned as is, before any polling, so argument errors
    // come back at once.
    if (const int r = WBT_Create("127.0.0.1", static_cast<uint16_t>(port), token, chid, chdata, host, &h_); r != 0)
      return r;
    int s = 1;
    // The status is polled about once per millisecond for at most 5000 rounds, roughly 5 s. If the
    // connection is still pending after that, 1 is returned.
    for (int i = 0; i < 5000 && s == 1; ++i) {
      s = WBT_GetConnectStatus(h_);
      if (s == 1) usleep(1000);
    }
    return s;
  }
  // Next frame or a code other than 1 (gives up after about ms).
  int next(Bytes& buf, int& len, int& type, int& key, std::uint16_t& no, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // WBT_RecvFrame overwrites len, so it is reset to the full buffer capacity before every
      // attempt.
      len = static_cast<int>(buf.size());
      const int r = WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no);
      // Returns the first answer other than 1 (no frame yet). If time runs out first, it returns
      // the last answer, which is then 1.
      if (r != 1 || std::chrono::steady_clock::now() > until) return r;
      usleep(500);
    }
  }
  // Drains frames in 50 ms waits and returns the first code that is neither 0 (a frame) nor 1
  // (nothing yet), such as an end of stream or an error. After ms it returns whatever the last
  // wait gave.
  int run_until_error(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // 16 MiB, so the largest synthetic frame fits and a too-small buffer is never the reason a
    // drain stops.
    Bytes buf(16 << 20);
    int len, type, key;
    std::uint16_t no;
    for (;;) {
      const int r = next(buf, len, type, key, no, 50);
      if ((r != 0 && r != 1) || std::chrono::steady_clock::now() > until) return r;
    }
  }

  hWBT h_ = nullptr;
};

TEST_F(RelayChannel, AnswerBytes) {
  struct Case {
    std::vector<std::string> args;
    const char* token;
    int status;
  };
  // Each case lists the relay's arguments, the client token and the connect status expected. A
  // token the relay does not know gives -103, refusal bytes 3 and 7 give -102 and -1, a close
  // before the answer gives -9, and answer byte 2 still counts as success.
  const Case cases[] = {
      {{"--token", "good", "--no-stream"}, "good", 0},
      {{"--token", "good", "--no-stream", "--answer", "2"}, "good", 0},
      {{"--token", "good"}, "unknown", -103},
      {{"--token", "good", "--refuse-byte", "3"}, "unknown", -102},
      {{"--token", "good", "--refuse-byte", "7"}, "unknown", -1},
      {{"--token", "good", "--fault", "close_before_answer"}, "good", -9},
  };
  for (const Case& c : cases) {
    // The trace shows the last relay argument and the token, which is enough to tell the cases
    // apart.
    SCOPED_TRACE(c.args.back() + " " + c.token);
    RelayProcess relay(c.args);
    EXPECT_EQ(connect(relay.port(), c.token), c.status);
    EXPECT_TRUE(relay.wait_for("\"event\": \"request\"", 30000));  // guards a hang only
    // The token is checked by the relay and never written to its record.
    for (const auto& e : relay.events()) EXPECT_EQ(e.find(c.token), std::string::npos) << e;
    // The handle is closed before the relay stops, so each case starts with a fresh channel and
    // relay.
    WBT_Close(h_);
    h_ = nullptr;
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST_F(RelayChannel, FramesArriveWholeAndInOrder) {
  const std::string dir = wbttest::make_temp_dir();
  std::vector<Frame> frames;
  // 1384 and 1385 sit either side of the 1392-byte packet payload once the 8-byte frame header is
  // added. The largest size, 2 MiB, still fits the 4 MiB receive buffer.
  const std::size_t sizes[] = {12, 40, 1384, 1385, 5000, 65536, 300000, 2 << 20};
  std::uint32_t seed = 1;
  // Every third seed, starting with seed 1, gives a key frame.
  for (std::size_t s : sizes) frames.push_back({1, media_frame(s, seed % 3 == 1, seed)}), ++seed;
  frames.push_back({2, media_frame(516, 1, seed++)});
  frames.push_back({4, media_frame(44, 1, seed++)});  // GPS: sent raw by the relay
  frames.push_back({3, media_frame(2000, 0, seed++)});
  RelayProcess relay(
      {"--token", "good", "--records", write_records(dir, frames), "--mode", "recorded", "--answer", "2"});
  ASSERT_EQ(connect(relay.port()), 0);

  Bytes buf(4 << 20);
  int len, type, key;
  std::uint16_t no;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(next(buf, len, type, key, no), 0);
    const Frame& f = frames[i];
    EXPECT_EQ(type, f.type);
    if (f.type == 4) {
      // Made up: seconds from the payload, timestamp 0, key 1, then the payload.
      ASSERT_EQ(len, 44);
      // 44 bytes sent give 32 raw bytes from offset 12. These come back as a 12-byte head plus the
      // same 32 bytes, which again makes 44. The first 4 bytes of the head repeat the first 4 raw
      // bytes.
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4, f.data.begin() + 12));
      EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + 12), Bytes({0, 0, 0, 0, 1, 0, 0, 0}));
      EXPECT_TRUE(std::equal(buf.begin() + 12, buf.begin() + 44, f.data.begin() + 12));
      EXPECT_EQ(no, 0);
      EXPECT_EQ(key, 1);
    } else {
      ASSERT_EQ(len, static_cast<int>(f.data.size()));
      EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), buf.begin()));
      // Frame numbers are expected to equal the record position, 0 to 10, even for the types 2 and
      // 3 that come after the GPS record.
      EXPECT_EQ(no, i);
      EXPECT_EQ(key, f.data.size() > 8 && f.data[8] ? 1 : 0);
    }
  }
  // 3 reports the end of stream once. The call after it finds nothing and answers 1.
  EXPECT_EQ(next(buf, len, type, key, no), 3);
  EXPECT_EQ(WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no), 1);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(RelayChannel, TalkFramesReachTheRelayByteForByte) {
  const std::string dir = wbttest::make_temp_dir();
  // The relay is told to accept token talk1 for talking and to write what it receives into dir.
  // The client then passes only talk1.
  RelayProcess talk({"--token", "talk1:talk", "--talk-dir", dir});
  ASSERT_EQ(connect(talk.port(), "talk1"), 0);
  std::vector<Bytes> sent;
  const std::size_t sizes[] = {516, 1384, 1385, 100000, 12, 3000};
  std::uint16_t number = 0;
  for (std::size_t s : sizes) {
    sent.push_back(media_frame(s, 1, number + 50u));
    int r = 1;
    // An answer of 1 means an earlier frame is still being sent. The same frame is retried about
    // every 0.5 ms, up to 10000 times.
    for (int i = 0; i < 10000 && r == 1; ++i) {
      r = WBT_SendFrame(h_, sent.back().data(), static_cast<int>(s), WBT_FRAME_AUDIO, number);
      if (r == 1) usleep(500);
    }
    ASSERT_EQ(r, 0);
    ++number;
  }
  // The empty packet ends the stream. WBT_Run then has to be called so that it is actually
  // written, until the relay logs eos_in or about 3 s pass.
  ASSERT_EQ(WBT_SendEmptyPacket(h_), 0);
  for (int i = 0; i < 3000 && talk.count("eos_in") == 0; ++i) {
    ASSERT_EQ(WBT_Run(h_), 0);
    usleep(1000);
  }
  ASSERT_EQ(talk.count("eos_in"), 1);
  EXPECT_EQ(talk.count("\"event\": \"frame_in\""), static_cast<int>(std::size(sizes)));
  EXPECT_EQ(talk.count("violation"), 0);

  // The relay writes each received frame as a u32 little-endian length followed by the frame
  // bytes, without the frame header. The bytes must match what was sent, in sending order.
  std::ifstream f(dir + "/conn-1.frames", std::ios::binary);
  for (const Bytes& s : sent) {
    std::uint8_t le[4];
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(le), 4));
    // The top byte is widened before shifting, so that a byte of 0x80 or more cannot overflow an
    // int.
    const std::uint32_t n = le[0] | le[1] << 8 | le[2] << 16 | static_cast<std::uint32_t>(le[3]) << 24;
    ASSERT_EQ(n, s.size());
    Bytes got(n);
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(got.data()), n));
    EXPECT_EQ(got, s);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_F(RelayChannel, RequestCarriesChIdChDataAndHost) {
  // The relay's own keepalive every 0.3 s keeps this idle channel from timing out on the client
  // side.
  RelayProcess relay({"--token", "good", "--no-stream", "--keepalive-s", "0.3"});
  ASSERT_EQ(connect(relay.port(), "good", "<ChData KeepAlive=\"1\" Mode=\"x\"/>", "3", "relay.example:80"), 0);
  // Keepalives every second from the client; the relay's own every 0.3 s keep it alive.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(WBT_Run(h_), 0);
    usleep(2000);
  }
  // Expects exactly one request that carries the channel id, the ChData attributes split out, and
  // the host. The attribute list names Token before ChID.
  EXPECT_EQ(relay.count("\"chid\": \"3\", \"chdata\": {\"KeepAlive\": \"1\", \"Mode\": \"x\"}, \"host\": "
                        "\"relay.example:80\", \"attrs\": [\"Token\", \"ChID\"]"),
            1);
  const int kas = relay.count("keepalive_in");
  // About 3.5 s at one keepalive per second gives 3, with room for timing either way.
  EXPECT_GE(kas, 2);
  EXPECT_LE(kas, 5);
  EXPECT_EQ(relay.count("violation"), 0);
}

TEST_F(RelayChannel, InjectedFaultsEndTheChannelWithTheirCode) {
  struct Case {
    const char* fault;
    int code;
  };
  // Each fault maps to the status that ends the channel. eos_mid_frame ends with the end-of-stream
  // code 3 rather than an error. stall ends with the time-out -5.
  const Case cases[] = {
      {"close_mid", -9},         {"short_close", -9},    {"bad_version", -201}, {"bad_type", -202},
      {"oversize_packet", -203}, {"bad_first", -204},    {"bad_last", -205},    {"last_without_first", -205},
      {"bad_message", -1},       {"oversize_frame", -4}, {"eos_mid_frame", 3},  {"stall", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The relay injects the fault after two frames have been sent, so those two frames must arrive
    // intact before the channel is drained.
    RelayProcess relay({"--token", "good", "--synthetic", "6:4000", "--mode", "recorded", "--fault", c.fault,
                        "--fault-at", "2", "--keepalive-s", "0.5"});
    // A short keepalive so that a stalled relay is noticed after 3 s.
    ASSERT_EQ(connect(relay.port(), "good", "<ChData KeepAlive=\"1\"/>"), 0);
    Bytes buf(16 << 20);
    int len, type, key;
    std::uint16_t no;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(next(buf, len, type, key, no), 0);
    EXPECT_EQ(run_until_error(8000), c.code);
    WBT_Close(h_);
    h_ = nullptr;
    EXPECT_EQ(relay.stop(), 0);
  }
}

TEST_F(RelayChannel, StreamStartingOnAnInterFrame) {
  RelayProcess relay({"--token", "good", "--synthetic", "12:3000", "--mode", "recorded", "--fault", "inter_start"});
  ASSERT_EQ(connect(relay.port()), 0);
  Bytes buf(1 << 20);
  int len, type, key;
  std::uint16_t no;
  ASSERT_EQ(next(buf, len, type, key, no), 0);
  // The stream opens on a non-key frame, and that frame is still handed out.
  EXPECT_EQ(key, 0);
  int frames = 1;
  while (next(buf, len, type, key, no) == 0) ++frames;
  EXPECT_EQ(frames, 11);
}

TEST_F(RelayChannel, BlockingCreate) {
  RelayProcess relay({"--token", "good", "--no-stream"});
  // The handle starts as a non-null value, so the next check shows that a failed blocking create
  // writes nullptr.
  hWBT h = reinterpret_cast<hWBT>(1);
  EXPECT_EQ(WBT_CreateBlock("127.0.0.1", static_cast<uint16_t>(relay.port()), "bad", nullptr, nullptr, nullptr, &h),
            -103);
  EXPECT_EQ(h, nullptr);
  // A null address gives -3 here, while WBT_Create answers -2 to the same argument.
  EXPECT_EQ(WBT_CreateBlock(nullptr, 1, "t", nullptr, nullptr, nullptr, &h), -3);
  ASSERT_EQ(WBT_CreateBlock("127.0.0.1", static_cast<uint16_t>(relay.port()), "good", nullptr, nullptr, nullptr, &h_),
            0);
  ASSERT_NE(h_, nullptr);
  // 16 bytes hold a dotted IPv4 address and its terminator.
  char addr[16];
  uint16_t port = 0;
  int kind = 0;
  ASSERT_EQ(WBT_GetChnInfo(h_, nullptr, addr, &port, nullptr, nullptr, &kind, nullptr), 0);
  EXPECT_EQ(port, relay.port());
  // A relay channel reports kind 1. A channel built on an existing socket reports 0.
  EXPECT_EQ(kind, 1);
}

TEST_F(RelayChannel, CreateChecksItsArguments) {
  hWBT h = nullptr;
  // A 248-character address and a 64-character token are both too long for WBT_Create.
  const std::string long_addr(248, 'a');
  const std::string long_token(64, 't');
  EXPECT_EQ(WBT_Create(nullptr, 1, "t", nullptr, nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_Create(long_addr.c_str(), 1, "t", nullptr, nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_Create("127.0.0.1", 1, nullptr, nullptr, nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_Create("127.0.0.1", 1, long_token.c_str(), nullptr, nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_Create("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, nullptr), -2);
  // A ChData of more than 2800 characters is rejected with -4, not with the -2 that the other bad
  // arguments give.
  EXPECT_EQ(WBT_Create("127.0.0.1", 1, "t", nullptr,
                       std::string(2800, ' ').insert(0, "<ChData A=\"").append("\"/>").c_str(), nullptr, &h),
            -4);
  // The proxy variants reject a null proxy type, a null user and an over-long password.
  EXPECT_EQ(WBT_CreateByProxy("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, nullptr, "127.0.0.1", 1, "", "", &h), -2);
  EXPECT_EQ(WBT_CreateByProxy("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, "HTTP", "127.0.0.1", 1, nullptr, "", &h),
            -2);
  EXPECT_EQ(WBT_CreateByProxy("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, "HTTP", "127.0.0.1", 1, "",
                              long_token.c_str(), &h),
            -2);
  // None of the rejected calls may write to the handle.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(WBT_CreateWithoutChat(-1, "t"), nullptr);
}

TEST_F(RelayChannel, RefusedAndSilentConnects) {
  // A port nobody listens on.
  const int free_port = testsupport::free_tcp_port();
  ASSERT_GT(free_port, 0);
  // A refused connect ends as -6 through the usual polling.
  EXPECT_EQ(connect(free_port), -6);
  WBT_Close(h_);
  h_ = nullptr;

  // A listener whose queue is full drops the SYN: the connect stays pending until the
  // channel's own limit ends it.
  int port = -1;
  const int lst = testsupport::listen_loopback(0, port);
  ASSERT_GE(lst, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::vector<int> fillers;
  // Three non-blocking connects are meant to fill the listener's queue before the channel
  // connects. The 100 ms sleep gives them time to be queued.
  for (int i = 0; i < 3; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  usleep(100000);
  // The time is static, so the captureless lambda can become the plain function pointer that the
  // tick hook takes. The test then moves time by hand.
  static std::uint32_t now;
  now = OBL_GetTickCount();
  OBL_SetTickHook([] { return now; });
  // The default time-out (15 s, three keepalives of 5 s) bounds the connect: one that
  // outlived it would only end in a time-out (-5) the moment it succeeded.
  ASSERT_EQ(WBT_Create("127.0.0.1", ntohs(a.sin_port), "t", nullptr, nullptr, nullptr, &h_), 0);
  // Twenty polls with the clock frozen must all stay pending.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(WBT_GetConnectStatus(h_), 1);
  now += 15000;
  // At exactly 15000 ms the connect is still pending. One more millisecond ends it as -6.
  EXPECT_EQ(WBT_GetConnectStatus(h_), 1);
  now += 1;
  EXPECT_EQ(WBT_GetConnectStatus(h_), -6);
  WBT_Close(h_);
  h_ = nullptr;
  // A longer time-out (keepalive 10 s: 30 s) leaves the connect its own limit of 20 s.
  ASSERT_EQ(WBT_Create("127.0.0.1", ntohs(a.sin_port), "t", nullptr, "<ChData KeepAlive=\"10\"/>", nullptr, &h_), 0);
  // The 20 s connect limit is counted from the time frozen after the first channel. With a 30 s
  // time-out, 20000 ms is still pending and 20001 fails.
  now += 20000;
  EXPECT_EQ(WBT_GetConnectStatus(h_), 1);
  now += 1;
  EXPECT_EQ(WBT_GetConnectStatus(h_), -6);
  OBL_SetTickHook(nullptr);
  for (int c : fillers) close(c);
  close(lst);
}

}  // namespace
