#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wbtwire/wire.h"

using namespace wbtwire;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A media frame of `len` bytes: MediaFrameHead with the key flag, then a counting pattern.
Bytes media_frame(std::size_t len, std::uint8_t key) {
  Bytes f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (len > 8) f[8] = key;
  return f;
}

WBTPacketHeader header_of(std::span<const std::uint8_t> packet) {
  return read_packet_header(packet.first<kPacketHeaderSize>());
}

// Cuts `frame` into TCP packets, checks each one and feeds it to `rx`.
int send_through(FrameSender& tx, FrameAssembler& rx, std::size_t* packets = nullptr) {
  int r = kRecvNone;
  std::size_t n = 0;
  for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet(), ++n) {
    EXPECT_LE(p.size(), kMaxPacketSize);
    const WBTPacketHeader h = header_of(p);
    EXPECT_EQ(h.length, p.size() - kPacketHeaderSize);
    EXPECT_EQ(h.first, n == 0 ? 1 : 0);
    EXPECT_EQ(h.last, tx.in_flight() ? 0 : 1);
    EXPECT_NE(r, kRecvFrame);
    r = rx.on_tcp_packet(h, p.subspan(kPacketHeaderSize));
    if (r < 0) break;
  }
  if (packets) *packets = n;
  return r;
}

}  // namespace

TEST(WireHeaders, GoldenBytes) {
  std::array<std::uint8_t, 8> b{};
  write_packet_header(b, WBTPacketHeader{2, kFrameData, 1, 0, 1, 0x0570});
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{2, 10, 1, 0, 1, 0, 0x05, 0x70}));
  const WBTPacketHeader h = read_packet_header(b);
  EXPECT_EQ(h.length, 1392);
  EXPECT_EQ(h.type, kFrameData);

  write_frame_header(b, WBTFrameHeader{0x1234, kAudio});
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{0xFF, 0xFF, 0x34, 0x12, 0, 0, 0, 2}));
  EXPECT_EQ(read_frame_header(b).number, 0x1234);

  EXPECT_EQ(keepalive_packet(), (std::array<std::uint8_t, 8>{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(end_of_stream_packet(), (std::array<std::uint8_t, 8>{2, 10, 1, 1, 1, 0, 0, 0}));

  const auto uda = control_datagram(DatagramKind::Keepalive, 0x01020304);
  EXPECT_EQ(std::string(uda.begin(), uda.begin() + 4), "UDA1");
  EXPECT_EQ((Bytes{uda.begin() + 4, uda.end()}), (Bytes{1, 2, 3, 4}));
  const auto udf = control_datagram(DatagramKind::Disconnect, 7);
  EXPECT_EQ(std::string(udf.begin(), udf.begin() + 4), "UDF1");
  const auto e1 = udd1_end_of_stream(7);
  EXPECT_EQ(Bytes(e1.begin() + 4, e1.end()), (Bytes{0, 0, 0, 7, 2, 10, 1, 1, 1, 0, 0, 0}));
  const auto e2 = udd2_end_of_stream(7, 0x0102);
  EXPECT_EQ(Bytes(e2.begin() + 4, e2.end()), (Bytes{0, 0, 0, 7, 2, 1, 0, 0, 2, 10, 1, 1, 1, 0, 0, 0}));
}

// Frames around the packet boundaries come back whole. Sizes are media frame lengths;
// the payload stream is 8 bytes longer (WBTFrameHeader).
TEST(WireTcp, CutAndReassembleAroundBoundaries) {
  std::vector<std::size_t> sizes = {12, 13, 1000, 2 * 1392 - 9, 2 * 1392 - 8, 2 * 1392 - 7, 100000, 1u << 20};
  for (std::size_t s = 1391 - 8; s <= 1401 - 8; ++s) sizes.push_back(s);
  for (std::size_t len : sizes) {
    SCOPED_TRACE(len);
    const std::uint8_t key = len % 2;
    const Bytes f = media_frame(len, key);
    FrameSender tx;
    FrameAssembler rx;
    ASSERT_EQ(tx.load(f, kVideo, static_cast<std::uint16_t>(len)), 0);
    std::size_t packets = 0;
    ASSERT_EQ(send_through(tx, rx, &packets), kRecvFrame);
    EXPECT_EQ(packets, (len + 8 + kMaxSendPayload - 1) / kMaxSendPayload);
    const ReceivedFrame got = rx.frame();
    EXPECT_EQ(got.type, kVideo);
    EXPECT_EQ(got.number, static_cast<std::uint16_t>(len));
    EXPECT_EQ(got.key, key);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), f);
    rx.release();
    EXPECT_FALSE(rx.ready());
  }
}

TEST(WireTcp, OnePacketUpTo1392PayloadBytes) {
  FrameSender tx;
  ASSERT_EQ(tx.load(media_frame(1384, 1), kAudio, 1), 0);  // 8 + 1384 = 1392
  auto p = tx.next_packet();
  EXPECT_EQ(p.size(), 1400u);
  EXPECT_EQ(header_of(p).first, 1);
  EXPECT_EQ(header_of(p).last, 1);
  EXPECT_EQ(header_of(p).key, 1);
  EXPECT_TRUE(tx.next_packet().empty());

  ASSERT_EQ(tx.load(media_frame(1385, 0), kAudio, 1), 0);  // 1393: 1392 + 1
  p = tx.next_packet();
  EXPECT_EQ(header_of(p).length, 1392);
  EXPECT_EQ(header_of(p).last, 0);
  EXPECT_EQ(header_of(p).key, 0);
  p = tx.next_packet();
  EXPECT_EQ(header_of(p).length, 1);
  EXPECT_EQ(header_of(p).first, 0);
  EXPECT_EQ(header_of(p).last, 1);
}

TEST(WireTcp, RawGpsFramesTravelWithoutHeads) {
  FrameSender tx;
  EXPECT_EQ(tx.load(media_frame(1405, 1), kGps, 0), kErrTooBig);
  EXPECT_EQ(tx.load(media_frame(12, 1), kGps, 0), kErrBadArg);  // would read as an end of stream
  EXPECT_EQ(tx.load(media_frame(11, 1), kVideo, 0), kErrBadArg);
  EXPECT_EQ(tx.load({}, kVideo, 0), kErrBadArg);
  const Bytes f = media_frame(1404, 0);
  ASSERT_EQ(tx.load(f, kGps, 9), 0);
  const auto p = tx.next_packet();
  ASSERT_EQ(p.size(), 1400u);
  EXPECT_EQ(header_of(p).type, kRawData);
  EXPECT_EQ(Bytes(p.begin() + 8, p.end()), Bytes(f.begin() + 12, f.end()));

  FrameAssembler rx;
  ASSERT_EQ(rx.on_tcp_packet(header_of(p), p.subspan(8)), kRecvFrame);
  const ReceivedFrame got = rx.frame();
  EXPECT_EQ(got.type, kGps);
  EXPECT_EQ(got.number, 0);
  EXPECT_EQ(got.key, 1);
  ASSERT_EQ(got.data.size(), 12 + 1392u);
  EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + 4), Bytes(f.begin() + 12, f.begin() + 16));
  EXPECT_EQ(Bytes(got.data.begin() + 4, got.data.begin() + 12), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.data.begin() + 12, got.data.end()), Bytes(f.begin() + 12, f.end()));
}

TEST(WireTcp, ReceiverRefusesBadPackets) {
  const Bytes payload(20, 0);
  struct Case {
    const char* what;
    WBTPacketHeader h;
    std::size_t len;
    int result;
  };
  const Case cases[] = {
      {"version 1", {1, kFrameData, 1, 1, 0, 20}, 20, kErrVersion},
      {"version 3 keepalive", {3, kKeepalive, 0, 0, 0, 0}, 0, kErrVersion},
      {"packet type 5", {2, 5, 1, 1, 0, 20}, 20, kErrType},
      {"payload length 1401", {2, kFrameData, 1, 1, 0, 1401}, 1401, kErrLength},
      {"first flag 2", {2, kFrameData, 2, 1, 0, 20}, 20, kErrFirst},
      {"last flag 2", {2, kFrameData, 1, 2, 0, 20}, 20, kErrLast},
      {"last without first", {2, kFrameData, 0, 1, 0, 20}, 20, kErrLast},
      {"message without both flags", {2, kMessage, 1, 0, 0, 20}, 20, kErrOther},
      {"payload shorter than announced", {2, kFrameData, 1, 1, 0, 20}, 19, kErrLength},
      {"frame shorter than its heads", {2, kFrameData, 1, 1, 0, 19}, 19, kErrLength},
      {"raw payload without seconds", {2, kRawData, 1, 1, 1, 3}, 3, kErrLength},
      {"message with both flags", {2, kMessage, 1, 1, 0, 20}, 20, kRecvNone},
      {"keepalive", {2, kKeepalive, 0, 0, 0, 0}, 0, kRecvNone},
      {"middle piece of no frame", {2, kFrameData, 0, 0, 0, 20}, 20, kRecvNone},
      {"message of length 0", {2, kMessage, 0, 0, 0, 0}, 0, kRecvEnd},
      {"raw of length 0", {2, kRawData, 1, 1, 1, 0}, 0, kRecvEnd},
  };
  Bytes big(1401, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameAssembler rx;
    EXPECT_EQ(rx.on_tcp_packet(c.h, std::span<const std::uint8_t>(big.data(), c.len)), c.result);
  }
}

TEST(WireTcp, EndOfStreamMidFrameAndReassemblyCap) {
  FrameSender tx;
  FrameAssembler rx;
  ASSERT_EQ(tx.load(media_frame(3000, 1), kVideo, 1), 0);
  auto p = tx.next_packet();
  ASSERT_EQ(rx.on_tcp_packet(header_of(p), p.subspan(8)), kRecvNone);
  const auto eos = end_of_stream_packet();
  EXPECT_EQ(rx.on_tcp_packet(header_of(eos), {}), kRecvEnd);
  // The rest of the dropped frame has no first piece: its last piece is refused.
  p = tx.next_packet();
  EXPECT_EQ(rx.on_tcp_packet(header_of(p), p.subspan(8)), kRecvNone);
  p = tx.next_packet();
  EXPECT_EQ(rx.on_tcp_packet(header_of(p), p.subspan(8)), kErrLast);

  FrameAssembler capped(4000);
  ASSERT_EQ(tx.load(media_frame(4000, 1), kVideo, 1), 0);
  EXPECT_EQ(send_through(tx, capped), kRecvFrame);
  capped.release();
  ASSERT_EQ(tx.load(media_frame(4001, 1), kVideo, 1), 0);
  EXPECT_EQ(send_through(tx, capped), kErrNoMemory);
  // A new first piece starts afresh after the refusal.
  ASSERT_EQ(tx.load(media_frame(100, 1), kVideo, 2), 0);
  EXPECT_EQ(send_through(tx, capped), kRecvFrame);
  EXPECT_EQ(capped.frame().number, 2);
}

// A frame put together in a lent buffer: handed out from there when it ends during the
// loan; moved into the assembler when the loan ends first or the buffer is too small, so
// that the lender may scribble over its buffer afterwards.
TEST(WireTcp, LentBufferHoldsTheFrameOrGivesItBack) {
  struct Case {
    std::size_t len;
    std::size_t room;
    std::size_t lent_packets;  // packets fed during the loan; the rest after it
  };
  const Case cases[] = {
      {3000, 4096, 99},  // ends during the loan: handed out from the lent buffer
      {12, 12, 99},      // the smallest frame, exactly the room
      {3000, 4096, 1},   // partial when the loan ends
      {1384, 4096, 0},   // nothing during the loan
      {5000, 3000, 99},  // outgrows the lent buffer
      {5000, 4992, 99},  // outgrows it by its last bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, room " << c.room << ", " << c.lent_packets << " lent");
    const Bytes f = media_frame(c.len, 1);
    FrameSender tx;
    FrameAssembler rx;
    ASSERT_EQ(tx.load(f, kVideo, 9), 0);
    Bytes lent(c.room);
    rx.lend(lent);
    int r = kRecvNone;
    std::size_t n = 0;
    for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet(), ++n) {
      if (n == c.lent_packets) {
        rx.take_back();
        std::fill(lent.begin(), lent.end(), 0xEE);
      }
      r = rx.on_tcp_packet(header_of(p), p.subspan(kPacketHeaderSize));
    }
    ASSERT_EQ(r, kRecvFrame);
    const bool from_lent = rx.frame().data.data() == lent.data();
    EXPECT_EQ(from_lent, c.lent_packets >= n && c.len <= c.room);
    // Not taken during the loan: taken back with the loan.
    rx.take_back();
    std::fill(lent.begin(), lent.end(), 0xEE);
    ASSERT_TRUE(rx.ready());
    EXPECT_EQ(rx.frame().number, 9);
    EXPECT_EQ(rx.frame().key, 1);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
    rx.release();
    // The next frame, without a loan, is assembled in the assembler's own buffer.
    ASSERT_EQ(tx.load(f, kAudio, 10), 0);
    ASSERT_EQ(send_through(tx, rx), kRecvFrame);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
  }

  // The reassembly cap counts the bytes in the lent buffer.
  FrameAssembler capped(4000);
  Bytes lent(8192);
  capped.lend(lent);
  FrameSender tx;
  ASSERT_EQ(tx.load(media_frame(4001, 1), kVideo, 1), 0);
  EXPECT_EQ(send_through(tx, capped), kErrNoMemory);
  ASSERT_EQ(tx.load(media_frame(4000, 1), kVideo, 2), 0);
  EXPECT_EQ(send_through(tx, capped), kRecvFrame);
  EXPECT_EQ(capped.frame().data.data(), lent.data());
  capped.take_back();
}

TEST(WireTcp, NewFirstPieceDropsFrameUnderWay) {
  FrameSender a, b;
  FrameAssembler rx;
  ASSERT_EQ(a.load(media_frame(3000, 0), kVideo, 1), 0);
  auto p = a.next_packet();
  ASSERT_EQ(rx.on_tcp_packet(header_of(p), p.subspan(8)), kRecvNone);
  const Bytes f = media_frame(500, 1);
  ASSERT_EQ(b.load(f, kAudio, 2), 0);
  ASSERT_EQ(send_through(b, rx), kRecvFrame);
  EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
  // Nothing more is taken until the frame is released.
  EXPECT_EQ(rx.on_tcp_packet(header_of(keepalive_packet()), {}), kErrOther);
}

// An owner's admission: records what it is asked and admits lengths up to its limit.
struct Gate {
  std::size_t limit;
  std::vector<int> asked;
  static int admit(void* user, int length) {
    auto* g = static_cast<Gate*>(user);
    g->asked.push_back(length);
    return static_cast<std::size_t>(length) <= g->limit ? 0 : -1;
  }
};

// The ways a frame comes in: TCP packets one by one (into the assembler's own buffer or a
// lent one), TCP packets taken in runs from the bytes read ahead (as the channel does),
// and numbered UDP pieces.
enum class Way { Tcp, TcpLent, TcpRun, Udd2 };

int feed(Way way, FrameAssembler& rx, const Bytes& frame, std::uint16_t number) {
  if (way == Way::Udd2) {
    FrameSender tx(Carrier::Udd2, 1);
    EXPECT_EQ(tx.load(frame, kVideo, number), 0);
    int r = kRecvNone;
    std::uint16_t seq = static_cast<std::uint16_t>(number * 100);  // each frame after the last
    for (auto p = tx.next_packet(seq); !p.empty() && r >= 0; p = tx.next_packet(++seq)) {
      Datagram g;
      EXPECT_EQ(parse_datagram(p, g), 0);
      r = rx.on_udd2(g);
    }
    return r;
  }
  FrameSender tx;
  EXPECT_EQ(tx.load(frame, kVideo, number), 0);
  if (way != Way::TcpRun) return send_through(tx, rx);
  Bytes stream;
  for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet()) stream.insert(stream.end(), p.begin(), p.end());
  std::span<const std::uint8_t> left(stream);
  int r = kRecvNone;
  while (!left.empty() && r == kRecvNone) {
    const std::size_t taken = rx.take_tcp_run(left, r);
    left = left.subspan(taken);
    if (taken == 0) {  // not a next piece in the lent buffer: one packet the usual way
      const WBTPacketHeader h = header_of(left);
      r = rx.on_tcp_packet(h, left.subspan(kPacketHeaderSize, h.length));
      left = left.subspan(kPacketHeaderSize + h.length);
    }
  }
  return r;
}

// The owner is asked before a frame grows past the longest length it admitted, and a frame
// it refuses is dropped before its piece is kept: at the edge, the admitted length is taken
// and one byte more refused, in every way frames come in.
TEST(WireAdmission, AFrameGrowsOnlyAsFarAsItsOwnerAdmits) {
  constexpr std::size_t kLimit = 3000;
  for (Way way : {Way::Tcp, Way::TcpLent, Way::TcpRun, Way::Udd2}) {
    SCOPED_TRACE(static_cast<int>(way));
    Gate gate{kLimit, {}};
    FrameAssembler rx;
    rx.set_admission(&Gate::admit, &gate);
    Bytes lent(8192, 0xEE);
    if (way == Way::TcpLent || way == Way::TcpRun) rx.lend(lent);

    const Bytes edge = media_frame(kLimit, 1);
    ASSERT_EQ(feed(way, rx, edge, 1), kRecvFrame);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), edge);
    // Asked as the frame grew, each time for the length it then had.
    ASSERT_FALSE(gate.asked.empty());
    EXPECT_TRUE(std::is_sorted(gate.asked.begin(), gate.asked.end()));
    EXPECT_EQ(gate.asked.back(), static_cast<int>(kLimit));
    rx.release();

    // Within what was admitted nothing is asked again.
    gate.asked.clear();
    ASSERT_EQ(feed(way, rx, edge, 2), kRecvFrame);
    EXPECT_TRUE(gate.asked.empty());
    rx.release();

    // One byte more: refused when the piece that passes the limit comes, and not kept.
    ASSERT_EQ(feed(way, rx, media_frame(kLimit + 1, 1), 3), kErrNoMemory);
    EXPECT_EQ(gate.asked, std::vector<int>{static_cast<int>(kLimit + 1)});
    EXPECT_EQ(std::count(lent.begin() + kLimit, lent.end(), 0xEE), static_cast<long>(lent.size() - kLimit))
        << "nothing written past the admitted length";
    // The next frame starts afresh.
    const Bytes small = media_frame(100, 0);
    ASSERT_EQ(feed(way, rx, small, 4), kRecvFrame);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), small);
    rx.take_back();
  }

  // A raw frame is asked for with its made-up head; the assembler's own cap refuses
  // without asking.
  Gate gate{43, {}};
  FrameAssembler rx(4000);
  rx.set_admission(&Gate::admit, &gate);
  const auto raw = [](std::size_t n) {
    WBTPacketHeader h;
    h.type = kRawData, h.first = 1, h.last = 1, h.length = static_cast<std::uint16_t>(n);
    return h;
  };
  EXPECT_EQ(rx.on_tcp_packet(raw(32), Bytes(32, 1)), kErrNoMemory);
  EXPECT_EQ(gate.asked, std::vector<int>{44});
  gate.limit = 1 << 20;
  ASSERT_EQ(rx.on_tcp_packet(raw(32), Bytes(32, 1)), kRecvFrame);
  rx.release();
  gate.asked.clear();
  EXPECT_EQ(feed(Way::Tcp, rx, media_frame(4001, 1), 5), kErrNoMemory);
  EXPECT_TRUE(std::all_of(gate.asked.begin(), gate.asked.end(), [](int n) { return n <= 4000; }));
}

TEST(WireUdp, Udd1WholeFrameDatagrams) {
  Bytes d;
  EXPECT_EQ(build_udd1(d, 0xA1B2C3D4, media_frame(1300 - 16 - 8, 1), kVideo, 5), 1300);
  EXPECT_EQ(build_udd1(d, 0xA1B2C3D4, media_frame(1300 - 16 - 7, 1), kVideo, 5), kErrTooBig);
  const Bytes f = media_frame(600, 1);
  ASSERT_EQ(build_udd1(d, 0xA1B2C3D4, f, kVideo, 5), 16 + 8 + 600);
  Datagram g;
  ASSERT_EQ(parse_datagram(d, g), 0);
  EXPECT_EQ(g.kind, DatagramKind::Frame);
  EXPECT_EQ(g.session_id, 0xA1B2C3D4u);
  EXPECT_EQ(g.header.length, 608);
  EXPECT_EQ(g.header.first, 1);
  EXPECT_EQ(g.header.last, 1);
  FrameAssembler rx;
  ASSERT_EQ(rx.on_udd1(g), kRecvFrame);
  EXPECT_EQ(rx.frame().number, 5);
  EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
  rx.release();

  // Raw: the timestamp comes from payload bytes 4 to 7 on UDP.
  const Bytes gps = media_frame(44, 1);
  ASSERT_EQ(build_udd1(d, 1, gps, kGps, 0), 16 + 32);
  ASSERT_EQ(parse_datagram(d, g), 0);
  ASSERT_EQ(rx.on_udd1(g), kRecvFrame);
  EXPECT_EQ(Bytes(rx.frame().data.begin() + 4, rx.frame().data.begin() + 8), Bytes(gps.begin() + 16, gps.begin() + 20));
  rx.release();

  // End of stream: 16 bytes with length 0, whatever the version byte.
  auto eos = udd1_end_of_stream(1);
  eos[8] = 9;
  ASSERT_EQ(parse_datagram(eos, g), 0);
  EXPECT_EQ(rx.on_udd1(g), kRecvEnd);

  for (std::size_t len : {0u, 7u, 15u}) EXPECT_EQ(parse_datagram(std::span(d.data(), len), g), -1) << len;
  const Bytes answer = {'<', 'U', 'C', 'R', 's', 'p', ' '};
  EXPECT_TRUE(is_setup_answer(answer));
  EXPECT_FALSE(is_setup_answer(std::span(answer).first(5)));
  EXPECT_FALSE(is_setup_answer(d));
  const Bytes odd = {'X', 'Y', 'Z', '1', 0, 0, 0, 1};
  ASSERT_EQ(parse_datagram(odd, g), 0);
  EXPECT_EQ(g.kind, DatagramKind::Unknown);
}

TEST(WireUdp, Udd2PiecesRoundTrip) {
  for (std::size_t len : {12u, 1372u, 1373u, 2 * 1380u - 8, 2 * 1380u - 7, 50000u}) {
    SCOPED_TRACE(len);
    const Bytes f = media_frame(len, 1);
    FrameSender tx(Carrier::Udd2, 0x0BADF00D);
    FrameAssembler rx;
    ASSERT_EQ(tx.load(f, kVideo, 3), 0);
    std::uint16_t seq = 100;
    int r = kRecvNone;
    // The receiver takes whatever number comes first.
    for (auto p = tx.next_packet(seq); !p.empty(); p = tx.next_packet(++seq)) {
      EXPECT_LE(p.size(), kMaxUdd2Datagram);
      Datagram g;
      ASSERT_EQ(parse_datagram(p, g), 0);
      EXPECT_EQ(g.kind, DatagramKind::Piece);
      EXPECT_EQ(g.seq, seq);
      EXPECT_EQ(g.session_id, 0x0BADF00Du);
      r = rx.on_udd2(g);
    }
    ASSERT_EQ(r, kRecvFrame);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
  }
}

TEST(WireUdp, Udd2SequenceRules) {
  const Bytes f = media_frame(4000, 1);  // three pieces
  FrameSender tx(Carrier::Udd2, 1);
  std::vector<Bytes> pieces;
  ASSERT_EQ(tx.load(f, kVideo, 3), 0);
  for (std::uint16_t seq = 7;; ++seq) {
    const auto p = tx.next_packet(seq);
    if (p.empty()) break;
    pieces.emplace_back(p.begin(), p.end());
  }
  ASSERT_EQ(pieces.size(), 3u);
  auto feed = [](FrameAssembler& rx, const Bytes& d) {
    Datagram g;
    EXPECT_EQ(parse_datagram(d, g), 0);
    return rx.on_udd2(g);
  };
  {  // 7 then 9: piece 8 lost, the partial frame is dropped; 9 is no first piece.
    FrameAssembler rx;
    EXPECT_EQ(feed(rx, pieces[0]), kRecvNone);
    EXPECT_EQ(feed(rx, pieces[2]), kRecvNone);
    EXPECT_EQ(feed(rx, pieces[0]), kRecvNone);  // 7 after 9: out of order, ignored
    EXPECT_FALSE(rx.ready());
  }
  {  // 6 after 7 is ignored; 8 and 9 then complete the frame.
    FrameAssembler rx;
    Bytes six = pieces[1];
    six[8] = 6;
    EXPECT_EQ(feed(rx, pieces[0]), kRecvNone);
    EXPECT_EQ(feed(rx, six), kRecvNone);
    EXPECT_EQ(feed(rx, pieces[1]), kRecvNone);
    EXPECT_EQ(feed(rx, pieces[2]), kRecvFrame);
    EXPECT_EQ(Bytes(rx.frame().data.begin(), rx.frame().data.end()), f);
  }
  {  // A loss across 65535 -> 0 does not stall the stream.
    FrameAssembler rx;
    Datagram g;
    auto eos = [&](std::uint16_t seq) {
      const auto e = udd2_end_of_stream(1, seq);
      EXPECT_EQ(parse_datagram(e, g), 0);
      return rx.on_udd2(g);
    };
    EXPECT_EQ(eos(65533), kRecvEnd);   // the first number is taken, whatever it is
    EXPECT_EQ(eos(65533), kRecvNone);  // repeated: ignored
    FrameSender wrap(Carrier::Udd2, 1);
    ASSERT_EQ(wrap.load(f, kVideo, 4), 0);
    std::vector<Bytes> w;
    for (std::uint16_t seq = 65534;; ++seq) {
      const auto p = wrap.next_packet(seq);
      if (p.empty()) break;
      w.emplace_back(p.begin(), p.end());
    }
    ASSERT_EQ(w.size(), 3u);  // 65534, 65535, 0
    EXPECT_EQ(feed(rx, w[0]), kRecvNone);
    EXPECT_EQ(feed(rx, w[2]), kRecvNone);  // 65535 lost: the frame is dropped
    ASSERT_EQ(wrap.load(f, kVideo, 5), 0);
    int r = kRecvNone;
    for (std::uint16_t seq = 1;; ++seq) {
      const auto p = wrap.next_packet(seq);
      if (p.empty()) break;
      r = feed(rx, Bytes(p.begin(), p.end()));
    }
    ASSERT_EQ(r, kRecvFrame);
    EXPECT_EQ(rx.frame().number, 5);
  }
  {  // Older pieces are ignored however far behind they are: a whole old frame (first and
     // last piece in one) 1024, 20000 and 32768 numbers behind is never delivered.
    FrameSender one(Carrier::Udd2, 1);
    const Bytes small = media_frame(100, 1);
    auto single = [&](std::uint16_t seq) {
      EXPECT_EQ(one.load(small, kVideo, 6), 0);
      const auto p = one.next_packet(seq);
      return Bytes(p.begin(), p.end());
    };
    for (std::uint16_t behind : {1u, 1024u, 1025u, 20000u, 32768u}) {
      FrameAssembler rx;
      ASSERT_EQ(feed(rx, single(40000)), kRecvFrame);
      rx.release();
      EXPECT_EQ(feed(rx, single(static_cast<std::uint16_t>(40001 - behind))), kRecvNone) << behind;
      EXPECT_FALSE(rx.ready()) << behind;
      EXPECT_EQ(feed(rx, single(40001)), kRecvFrame) << "the expected number still follows: " << behind;
    }
    FrameAssembler rx;  // 32767 ahead is the farthest that counts as after a loss
    ASSERT_EQ(feed(rx, single(100)), kRecvFrame);
    rx.release();
    EXPECT_EQ(feed(rx, single(static_cast<std::uint16_t>(101 + 32767))), kRecvFrame);
  }
  {  // End of stream with its own number.
    FrameAssembler rx;
    const auto eos = udd2_end_of_stream(1, 0);
    Datagram g;
    ASSERT_EQ(parse_datagram(eos, g), 0);
    EXPECT_EQ(rx.on_udd2(g), kRecvEnd);
  }
}

TEST(WireOpen, RequestHeadAndAnswerByte) {
  EXPECT_EQ(open_request_head(40, ""),
            "POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 41\r\n\r\n");
  EXPECT_EQ(open_request_head(9, "relay.example:80"),
            "POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: Keep-Alive\r\nHost: relay.example:80\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(open_request_head(9, "a\r\nX-Evil: 1"), "");
  std::string req;
  ASSERT_EQ(open_request("<Root Token=\"t\"/>", "", req), 0);
  EXPECT_EQ(req.substr(req.size() - 18), std::string("<Root Token=\"t\"/>") + '\0');
  EXPECT_NE(req.find("Content-Length: 18\r\n"), std::string::npos);
  // Head and XML must stay below 2800 bytes.
  const std::size_t head = open_request_head(2000, "").size();
  EXPECT_EQ(open_request(std::string(2799 - head, 'x'), "", req), 0);
  EXPECT_EQ(open_request(std::string(2800 - head, 'x'), "", req), kErrNoMemory);
  EXPECT_EQ(open_request("<Root/>", "h\n", req), kErrBadArg);
  EXPECT_EQ(answer_result(0), 0);
  EXPECT_EQ(answer_result(2), 0);
  EXPECT_EQ(answer_result(1), -103);
  EXPECT_EQ(answer_result(3), -102);
  EXPECT_EQ(answer_result(4), -1);
}
