// A channel on a socket of ours (WBT_CreateWithoutChat over loopback TCP): what it puts on
// the wire, how it reads what comes, keepalives and time-out on a settable tick.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "obl/obl.h"
#include "wbt/wbt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// This is the time every channel in this file sees, through fake_tick. Each test starts at 1000,
// so that keepalive and time-out points can be placed exactly.
std::atomic<std::uint32_t> g_now{1000};
std::uint32_t fake_tick() { return g_now; }

// A simple byte pattern from seed. As in the relay tests, byte 8 carries the key flag.
Bytes media_frame(std::size_t size, std::uint8_t key, std::uint8_t seed = 1) {
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  if (size > 8) f[8] = key;
  return f;
}

// An 8-byte packet header: version, type, first flag, last flag, key, a zero byte, then a
// big-endian 16-bit payload length. If length is given, it replaces the real payload size in the
// header. For example, 1392 is written as the bytes 0x05 0x70.
Bytes packet(std::uint8_t type, std::uint8_t first, std::uint8_t last, std::uint8_t key, const Bytes& payload,
             std::uint8_t version = 2, int length = -1) {
  const auto n = static_cast<std::uint16_t>(length < 0 ? payload.size() : static_cast<std::size_t>(length));
  Bytes p = {version, type, first, last, key, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The frame header and the frame, as one payload stream.
Bytes with_frame_header(const Bytes& frame, std::uint8_t type, std::uint16_t number) {
  // Unlike the packet length, the frame number is little-endian. For example, 513 is written as
  // 0x01 0x02. The header ends with three zero bytes and the frame type.
  Bytes s = {0xFF, 0xFF, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8), 0, 0, 0, type};
  s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

class SocketChannel : public ::testing::Test {
 protected:
  // The tick hook is set before start-up, so the channel reads fake time from its creation
  // onwards.
  void SetUp() override {
    g_now = 1000;
    OBL_SetTickHook(fake_tick);
    ASSERT_EQ(WBT_StartUp(), 0);
    // Builds a connected loopback pair. The listener binds port 0 so the system picks a free port.
    // The listener is closed once accepted. The channel takes the client end, and the test keeps
    // peer_ as the far side.
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    peer_ = accept(lst, nullptr, nullptr);
    close(lst);
    ASSERT_GE(peer_, 0);
    h_ = WBT_CreateWithoutChat(c, "tok-123");
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    if (h_) WBT_Close(h_);
    if (peer_ >= 0) close(peer_);
    WBT_CleanUp();
    OBL_SetTickHook(nullptr);
  }

  // Exactly n bytes from the channel, running it meanwhile.
  Bytes take(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    // Each round runs the channel once, then waits up to 1 ms for bytes. After 2000 rounds, or on
    // close or error, it returns what it has, so a short result shows that bytes are missing.
    for (int i = 0; i < 2000 && got < n; ++i) {
      WBT_Run(h_);
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 1) == 1) {
        const ssize_t r = recv(peer_, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
    out.resize(got);
    return out;
  }
  // True when nothing arrives within a few steps.
  bool quiet() {
    // Five runs give any due keepalive or pending packet a chance to be written before the 20 ms
    // poll.
    for (int i = 0; i < 5; ++i) WBT_Run(h_);
    pollfd p{peer_, POLLIN, 0};
    return poll(&p, 1, 20) == 0;
  }
  void give(const Bytes& b) { ASSERT_EQ(send(peer_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  // RecvFrame until it stops answering 1 (the bytes need a moment on loopback).
  int recv_frame(void* buf, int* len, int* type, int* key, std::uint16_t* no) {
    int r = 1;
    for (int i = 0; i < 500 && r == 1; ++i) {
      // Remembers the capacity, because an answer of 1 may still change *len. The retry must offer
      // the same room again.
      const int room = *len;
      r = WBT_RecvFrame(h_, buf, len, type, key, no);
      if (r == 1) {
        *len = room;
        usleep(1000);
      }
    }
    return r;
  }
  int run_until_error() {
    int r = 0;
    // Stops at the first negative answer or after about 0.5 s. Positive answers do not stop it.
    for (int i = 0; i < 500 && r >= 0; ++i) {
      r = WBT_Run(h_);
      if (r == 0) usleep(1000);
    }
    return r;
  }

  hWBT h_ = nullptr;
  int peer_ = -1;
};

TEST_F(SocketChannel, FramesAreCutInto1392BytePieces) {
  struct Case {
    std::size_t frame;
    std::vector<std::size_t> pieces;
  };
  // Frame header plus frame: 1392 bytes go in one packet, 1393 in two.
  const Case cases[] = {{12, {20}}, {1384, {1392}}, {1385, {1392, 1}}, {5000, {1392, 1392, 1392, 832}}};
  std::uint16_t number = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // Odd frame sizes give a key frame, so both key values appear in the packets.
    const Bytes frame = media_frame(c.frame, c.frame % 2 ? 1 : 0);
    ASSERT_EQ(WBT_SendFrame(h_, frame.data(), static_cast<int>(frame.size()), WBT_FRAME_VIDEO, number), 0);
    const Bytes stream = with_frame_header(frame, 1, number);
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Bytes got = take(8 + c.pieces[i]);
      ASSERT_EQ(got.size(), 8 + c.pieces[i]);
      const Bytes piece(stream.begin() + at, stream.begin() + at + c.pieces[i]);
      // Data packets are type 10. Only the first piece sets the first flag and only the last sets
      // the last flag. Every piece carries the frame's key.
      EXPECT_EQ(got, packet(10, i == 0, i + 1 == c.pieces.size(), frame[8] ? 1 : 0, piece));
      at += c.pieces[i];
    }
    EXPECT_TRUE(quiet());
    ++number;
  }
}

TEST_F(SocketChannel, GpsFramesGoRawInOnePacket) {
  // GPS frames drop their first 12 bytes and go as a single type-11 packet with no frame header.
  // 1404 - 12 = 1392 fits. 1405 would need 1393 and is refused with -212.
  const Bytes fits = media_frame(1404, 1);
  ASSERT_EQ(WBT_SendFrame(h_, fits.data(), 1404, WBT_FRAME_GPS, 3), 0);
  EXPECT_EQ(take(1400), packet(11, 1, 1, 1, Bytes(fits.begin() + 12, fits.end())));
  const Bytes over = media_frame(1405, 1);
  EXPECT_EQ(WBT_SendFrame(h_, over.data(), 1405, WBT_FRAME_GPS, 4), -212);
  const Bytes shorter = media_frame(11, 0);
  // An 11-byte video frame and a null data pointer are both rejected with -2 before anything is
  // sent.
  EXPECT_EQ(WBT_SendFrame(h_, shorter.data(), 11, WBT_FRAME_VIDEO, 4), -2);
  EXPECT_EQ(WBT_SendFrame(h_, nullptr, 100, WBT_FRAME_VIDEO, 4), -2);
  EXPECT_TRUE(quiet());
}

TEST_F(SocketChannel, OneFrameInFlightAndEndOfStreamAfterIt) {
  // Far more than loopback buffers take while the peer does not read.
  const Bytes big = media_frame(24 << 20, 1);
  ASSERT_EQ(WBT_SendFrame(h_, big.data(), static_cast<int>(big.size()), WBT_FRAME_VIDEO, 1), 0);
  const Bytes small = media_frame(100, 0, 9);
  // The big frame is still being sent, so a second frame is refused with 1. The end of stream,
  // however, is accepted once and then refused as already pending.
  EXPECT_EQ(WBT_SendFrame(h_, small.data(), 100, WBT_FRAME_VIDEO, 2), 1);
  EXPECT_EQ(WBT_SendEmptyPacket(h_), 0);
  EXPECT_EQ(WBT_SendEmptyPacket(h_), 1);  // already pending

  // Every packet of both frames and the end of stream.
  auto wire_size = [](std::size_t frame) {
    const std::size_t stream = frame + 8;
    return stream + 8 * ((stream + 1391) / 1392);
  };
  // The extra 8 bytes are the end-of-stream packet, which has a header and nothing else.
  const std::size_t expected = wire_size(big.size()) + 8 + wire_size(small.size());
  Bytes all;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  // The peer has to read at the same time, or the channel could never finish the 24 MiB. The
  // reader alone writes to all until join.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!done) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        const ssize_t r = ::recv(peer_, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + r);
        received += static_cast<std::size_t>(r);
      }
    }
  });
  int r = 1;
  for (int i = 0; i < 100000 && r == 1; ++i) {
    r = WBT_SendFrame(h_, small.data(), 100, WBT_FRAME_VIDEO, 2);
    if (r == 1) usleep(200);
  }
  EXPECT_EQ(r, 0);
  for (int i = 0; i < 30000 && received < expected; ++i) {
    WBT_Run(h_);
    usleep(1000);
  }
  done = true;
  reader.join();
  ASSERT_EQ(all.size(), expected);

  // The big frame, the end of stream once it was out, then the small frame.
  std::size_t at = 0;
  int frames = 0, eos = 0;
  Bytes cur;
  bool eos_before_small = false;
  while (at + 8 <= all.size()) {
    // Walks the capture packet by packet using each header's big-endian length. A type-10 packet
    // with no payload is the end of stream. Any other packet is added to the current frame until
    // its last flag is set.
    const std::size_t len = (all[at + 6] << 8) | all[at + 7];
    ASSERT_LE(len, 1392u);
    ASSERT_LE(at + 8 + len, all.size());
    if (all[at + 1] == 10 && len == 0) {
      ++eos;
      // This is only true if the big frame was already complete when the end of stream came.
      eos_before_small = frames == 1;
    } else {
      cur.insert(cur.end(), all.begin() + at + 8, all.begin() + at + 8 + len);
      if (all[at + 3]) {
        ++frames;
        if (frames == 1) {
          EXPECT_EQ(cur, with_frame_header(big, 1, 1));
        } else if (frames == 2) {
          EXPECT_EQ(cur, with_frame_header(small, 1, 2));
        }
        cur.clear();
      }
    }
    at += 8 + len;
  }
  EXPECT_EQ(at, all.size());
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(eos, 1);
  EXPECT_TRUE(eos_before_small);
}

TEST_F(SocketChannel, KeepalivesFollowTheIntervalAndSilenceTimesOut) {
  EXPECT_TRUE(quiet());
  // Keepalives are due when the tick crosses a multiple of 5000, so 4999 still sends nothing.
  g_now = 4999;
  EXPECT_TRUE(quiet());
  g_now = 5001;  // the tick crossed a multiple of the interval
  EXPECT_EQ(take(8), packet(0, 0, 0, 0, {}));
  EXPECT_TRUE(quiet());
  g_now = 10001;
  EXPECT_EQ(take(8), packet(0, 0, 0, 0, {}));
  // A keepalive from the peer counts as something received.
  give(packet(0, 0, 0, 0, {}));
  g_now = 15000;
  for (int i = 0; i < 20; ++i) {
    // Twenty runs at 15000 let the channel read the peer's keepalive before time jumps ahead.
    ASSERT_GE(WBT_Run(h_), 0);
    usleep(1000);
  }
  g_now = 15000 + 15001;
  EXPECT_EQ(WBT_Run(h_), 0);  // records the receive attempt
  // 15001 ticks after the last receive, the channel ends with the time-out code.
  EXPECT_EQ(WBT_Run(h_), -5);
  EXPECT_EQ(WBT_Run(h_), -5);  // a failed channel stays failed
}

TEST_F(SocketChannel, ReceivedFramesWaitForTheCaller) {
  const Bytes frame = media_frame(5000, 1);
  // 5008 stream bytes arrive as 1392, 1392, 1392 and 832, built the same way the sender cuts them.
  const Bytes stream = with_frame_header(frame, 2, 513);
  for (std::size_t at = 0; at < stream.size(); at += 1392) {
    const std::size_t n = std::min<std::size_t>(1392, stream.size() - at);
    give(packet(10, at == 0, at + n == stream.size(), 1, Bytes(stream.begin() + at, stream.begin() + at + n)));
  }
  give(packet(0, 0, 0, 0, {}));                    // keepalive: skipped
  give(packet(1, 1, 1, 0, {'<', 'M', '/', '>'}));  // message: not handed out
  give(packet(10, 1, 1, 1, {}));                   // end of stream

  Bytes buf(5000);
  int len = 100, type = 0, key = -1;
  std::uint16_t no = 0;
  // A 100-byte room is too small. The frame is kept, the answer is 2 and len reports the 5000
  // bytes needed.
  ASSERT_EQ(recv_frame(buf.data(), &len, &type, &key, &no), 2);
  EXPECT_EQ(len, 5000);
  len = 0;
  // The probe reports the same size and does not consume the frame.
  EXPECT_EQ(WBT_RecvProbe(h_, &len, &type, &key, &no), 0);
  EXPECT_EQ(len, 5000);
  // Null type, key and number pointers are refused with -2, and the frame is still kept.
  EXPECT_EQ(WBT_RecvFrame(h_, buf.data(), &len, nullptr, nullptr, nullptr), -2);
  len = 5000;
  ASSERT_EQ(WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no), 0);
  EXPECT_EQ(buf, frame);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(no, 513);
  len = 5000;
  EXPECT_EQ(recv_frame(buf.data(), &len, &type, &key, &no), 3);
  // After the end-of-stream code 3 has been reported, the next call finds nothing and answers 1.
  EXPECT_EQ(WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no), 1);  // reported once
}

TEST_F(SocketChannel, RawPacketsBecomeMadeUpGpsFrames) {
  Bytes gps(32);
  for (std::size_t i = 0; i < gps.size(); ++i) gps[i] = static_cast<std::uint8_t>(0x40 + i);
  give(packet(11, 1, 1, 0, gps));
  Bytes buf(100);
  int len = 100, type = 0, key = 0;
  std::uint16_t no = 99;
  // A type-11 packet comes back as a type-4 frame with key 1 and number 0, even though its packet
  // key is 0.
  ASSERT_EQ(recv_frame(buf.data(), &len, &type, &key, &no), 0);
  // 12 + 32 = 44. The head is the first 4 raw bytes, four zero bytes, then 1, 0, 0, 0. The raw
  // bytes follow the head.
  ASSERT_EQ(len, 44);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(no, 0);
  const Bytes head = {0x40, 0x41, 0x42, 0x43, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 12), head);
  EXPECT_EQ(Bytes(buf.begin() + 12, buf.begin() + 44), gps);
}

TEST_F(SocketChannel, DroppedFrameLetsTheNextOneIn) {
  give(packet(10, 1, 1, 0, with_frame_header(media_frame(40, 0, 1), 1, 1)));
  give(packet(10, 1, 0, 0, with_frame_header(media_frame(40, 0, 2), 1, 2)));
  give(packet(10, 1, 1, 1, {}));  // end of stream in the middle of frame 2: it is dropped
  int len = 0, type = 0, key = 0;
  std::uint16_t no = 0;
  // With a null buffer and no room, this is still expected to answer 0 with frame 1's number.
  ASSERT_EQ(recv_frame(nullptr, &len, &type, &key, &no), 0);
  EXPECT_EQ(no, 1);
  // Frame 1 is discarded without copying it. Frame 2 never got its last packet, so the end of
  // stream is all that is left.
  WBT_DropRecvFrame(h_);
  EXPECT_EQ(recv_frame(nullptr, &len, &type, &key, &no), 3);
}

struct BadInput {
  const char* what;
  Bytes bytes;
  int code;
};

TEST_F(SocketChannel, BadPacketsEndTheChannelWithTheirCode) {
  // Each case on a fresh channel.
  const Bytes frame = with_frame_header(media_frame(30, 0), 1, 1);
  // Lengths over 1392 are rejected, as are first or last flags other than 0 or 1. 19 bytes are
  // fewer than the 20 needed for an 8-byte frame header plus a 12-byte frame. 3 bytes are fewer
  // than the 4 seconds bytes that a raw packet starts with.
  const BadInput cases[] = {
      {"version 3", packet(10, 1, 1, 0, frame, 3), -201},
      {"packet type 5", packet(5, 1, 1, 0, frame), -202},
      {"length 1401", packet(10, 1, 1, 0, Bytes(1401)), -203},
      {"first flag 2", packet(10, 2, 1, 0, frame), -204},
      {"last flag 2", packet(10, 1, 2, 0, frame), -205},
      {"last without first", packet(10, 0, 1, 0, frame), -205},
      {"message without both flags", packet(1, 1, 0, 0, {'x'}), -1},
      {"frame shorter than its heads", packet(10, 1, 1, 0, Bytes(19)), -203},
      {"raw packet shorter than its seconds", packet(11, 1, 1, 1, Bytes(3)), -203},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the fixture, with its socket pair and tick, so that an earlier case's failed
    // channel cannot affect this one.
    TearDown();
    SetUp();
    give(c.bytes);
    EXPECT_EQ(run_until_error(), c.code);
  }
}

TEST_F(SocketChannel, PeerCloseAndCutPackets) {
  give(packet(10, 1, 0, 0, with_frame_header(media_frame(30, 0), 1, 1)));
  // Three bytes of a packet header, then the peer's write side is shut down. The channel sees the
  // stream end inside a packet and inside a frame, and fails with -9.
  const Bytes half = {2, 10, 0};
  give(half);
  shutdown(peer_, SHUT_WR);
  EXPECT_EQ(run_until_error(), -9);
}

TEST_F(SocketChannel, ChannelInfo) {
  uint32_t start = 0, mb = 9, kb = 9;
  char addr[16] = {};
  uint16_t port = 0;
  int kind = -1;
  const char* token = nullptr;
  ASSERT_EQ(WBT_GetChnInfo(h_, &start, addr, &port, &mb, &kb, &kind, &token), 0);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_NE(port, 0);
  // A channel built on an existing socket reports kind 0 and the token it was created with.
  EXPECT_EQ(kind, 0);
  EXPECT_STREQ(token, "tok-123");
  // The start value is far above the fake tick of 1000, so it does not come from the tick hook.
  EXPECT_GT(start, 1700000000u);
  EXPECT_EQ(WBT_GetChnInfo(nullptr, &start, addr, &port, &mb, &kb, &kind, &token), -3);
  // This channel has no frame buffer, so both calls answer -12.
  EXPECT_EQ(WBT_GetFrameAddr(h_, nullptr, nullptr, nullptr, nullptr), -12);
  EXPECT_EQ(WBT_ReqFrameBuf(h_, nullptr, 0), -12);
}

TEST_F(SocketChannel, CleanUpDetachesOpenChannels) {
  ASSERT_EQ(WBT_CleanUp(), 0);
  // After a clean-up, every call on a handle made earlier answers -13.
  EXPECT_EQ(WBT_Run(h_), -13);
  ASSERT_EQ(WBT_StartUp(), 0);
  // Made before the clean-up: stays detached, even though the library runs again.
  EXPECT_EQ(WBT_Run(h_), -13);
  EXPECT_EQ(WBT_Close(h_), 0);
  h_ = nullptr;
  char c;
  EXPECT_EQ(::recv(peer_, &c, 1, 0), 0);  // the channel's socket was closed by WBT_Close
}

TEST(WbtLibrary, CallsBeforeStartUp) {
  // The handle starts as a non-null value, which shows that a create before start-up writes
  // nullptr.
  hWBT h = reinterpret_cast<hWBT>(1);
  EXPECT_EQ(WBT_Create("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, &h), -13);
  EXPECT_EQ(WBT_CreateBlock("127.0.0.1", 1, "t", nullptr, nullptr, nullptr, &h), -13);
  EXPECT_EQ(WBT_CreateWithoutChat(0, "t"), nullptr);
  EXPECT_EQ(WBT_GetConnectStatus(nullptr), -13);
  EXPECT_EQ(WBT_Run(nullptr), -13);
  EXPECT_EQ(WBT_SetShmParam(nullptr, 0), -13);
  // A clean-up without a start-up returns 0, and WBT_SetRecvBufferSize answers 0 even before
  // start-up.
  EXPECT_EQ(WBT_CleanUp(), 0);  // without a start: nothing
  EXPECT_EQ(WBT_SetRecvBufferSize(nullptr, 1000), 0);

  ASSERT_EQ(WBT_StartUp(), 0);
  ASSERT_EQ(WBT_StartUp(), 0);
  // Once started, a null handle gives -3 instead of -13.
  EXPECT_EQ(WBT_GetConnectStatus(nullptr), -3);
  EXPECT_EQ(WBT_Run(nullptr), -3);
  EXPECT_EQ(WBT_SendFrame(nullptr, "x", 1, 1, 0), -2);
  struct Seen {
    std::string module, version;
  } seen;
  // WBT_ReportVersion passes the context, module and version to the callback and returns whatever
  // the callback returns.
  EXPECT_EQ(WBT_ReportVersion(&seen,
                              [](void* ctx, const char* m, const char* v) {
                                static_cast<Seen*>(ctx)->module = m;
                                static_cast<Seen*>(ctx)->version = v;
                                return 42;
                              }),
            42);
  EXPECT_EQ(seen.module, "WBT");
  EXPECT_EQ(seen.version, "v2.2021.1.26");
  WBT_CleanUp();
  EXPECT_EQ(WBT_Run(nullptr), -3);  // still started: two start-ups need two clean-ups
  WBT_CleanUp();
  EXPECT_EQ(WBT_Run(nullptr), -13);
}

}  // namespace
