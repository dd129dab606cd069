// The packet stepper over scripted reads: whatever the reads' cuts (a header in two reads,
// a payload in several, packets many times the buffer's size in all), each packet reaches
// its parser whole and in order, once; a parser's stop, a refused header, a payload too long
// for the buffer, the peer's close and a failed read end the step as they should.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "yst/packet_stepper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Stop = yst::PacketStepper::Stop;

// A format of its own: a 3-byte header (kind, length big-endian), then the payload.
constexpr std::size_t kHead = 3;

Bytes packet(std::uint8_t kind, std::size_t n) {
  Bytes b = {kind, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(kind * 7 + i));
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stream cut into reads of the given sizes (the last read takes the rest).
std::vector<Bytes> cut(const Bytes& s, std::initializer_list<std::size_t> sizes) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.emplace_back(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n));
    at += n;
  }
  if (at < s.size()) out.emplace_back(s.begin() + static_cast<long>(at), s.end());
  return out;
}

// Hands out one scripted read per call, as much of it as the room takes (the rest stays for
// the next call, as in a socket); then `end`: 0 nothing now, or a close or failure.
struct Socket {
  std::vector<Bytes> reads;
  int end = 0;
  std::size_t next = 0, at = 0;
  int calls = 0;
  std::vector<std::size_t> asked = {};  // the room of each call
  int read(std::uint8_t* dst, std::size_t room) {
    ++calls;
    asked.push_back(room);
    if (next == reads.size()) return end;
    const Bytes& r = reads[next];
    const std::size_t n = std::min(room, r.size() - at);
    std::copy(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + n), dst);
    at += n;
    if (at == r.size()) ++next, at = 0;
    return static_cast<int>(n);
  }
};

struct Case {
  const char* name;
  std::size_t capacity;
  std::vector<Bytes> reads;
  int end;                     // after the reads
  std::vector<Bytes> packets;  // as the parser gets them, header and payload
  Stop stop;                   // how the last step ends
  int code;                    // and its code
};

// Steps until a step ends otherwise than drained, or the reads are used up.
std::vector<Bytes> run(const Case& k, yst::PacketStepper::Result& last) {
  yst::PacketStepper stepper(kHead, k.capacity);
  Socket sock{k.reads, k.end};
  std::vector<Bytes> got;
  Bytes head;
  for (int steps = 0; steps < 1000; ++steps) {
    last = stepper.step(
        [&](yst::ReadAhead& a) { return a.fill_from([&](std::uint8_t* d, std::size_t n) { return sock.read(d, n); }); },
        [&](std::span<const std::uint8_t> h) -> long {
          head.assign(h.begin(), h.end());
          if (h[0] == 0xEE) return -7;  // the parser refuses this kind
          return h[1] << 8 | h[2];
        },
        [&](std::span<const std::uint8_t> p) {
          got.push_back(head);
          got.back().insert(got.back().end(), p.begin(), p.end());
          return head[0] == 0x55 ? 1 : 0;  // this kind stops the step
        });
    if (last.stop != Stop::Drained) break;
    if (sock.next == sock.reads.size() && !stepper.packet_ready() && sock.end == 0) break;
  }
  return got;
}

TEST(PacketStepper, TableOfCases) {
  const Bytes a = packet(1, 10), b = packet(2, 0), c = packet(3, 40), big = packet(4, 64);
  const Bytes ab = join({a, b, c});
  const Case cases[] = {
      {"all in one read", 64, {ab}, 0, {a, b, c}, Stop::Drained, 0},
      {"a header split across two reads", 64, cut(ab, {2, 1}), 0, {a, b, c}, Stop::Drained, 0},
      {"the second header split across two reads", 64, cut(ab, {14, 1}), 0, {a, b, c}, Stop::Drained, 0},
      {"a payload split across reads", 64, cut(ab, {5, 4, 3, 20}), 0, {a, b, c}, Stop::Drained, 0},
      {"a byte a read",
       64,
       cut(ab, std::initializer_list<std::size_t>({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
       0,
       {a, b, c},
       Stop::Drained,
       0},
      // Packets many times the buffer's size in all, one as long as the buffer itself.
      {"a stream far bigger than the buffer",
       64,
       {join({big, c, big, a, big})},
       0,
       {big, c, big, a, big},
       Stop::Drained,
       0},
      {"a payload as long as the buffer, header apart",
       64,
       cut(join({a, big}), {13, 2}),
       0,
       {a, big},
       Stop::Drained,
       0},
      {"a payload longer than the buffer", 32, {join({a, c})}, 0, {a}, Stop::TooLong, 0},
      {"a refused header ends the step before its payload",
       64,
       {join({a, packet(0xEE, 5), c})},
       0,
       {a},
       Stop::Parser,
       -7},
      {"the peer closes in a payload", 64, {join({a, Bytes(c.begin(), c.begin() + 9)})}, -2, {a}, Stop::Closed, -2},
      {"the peer closes between packets", 64, {join({a, b})}, -2, {a, b}, Stop::Closed, -2},
      {"a read fails", 64, {Bytes(a.begin(), a.begin() + 2)}, -1, {}, Stop::Failed, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    yst::PacketStepper::Result last;
    EXPECT_EQ(run(k, last), k.packets);
    EXPECT_EQ(last.stop, k.stop);
    EXPECT_EQ(last.code, k.code);
  }
}

// A parser that stops after a packet gets the next one from the buffer on the next step,
// without a read; only a packet that is not whole makes the stepper read again.
TEST(PacketStepper, AStopKeepsThePacketsBehindItBuffered) {
  const Bytes s = packet(0x55, 4), t = packet(0x55, 6), u = packet(2, 9);
  yst::PacketStepper stepper(kHead, 64);
  Socket sock{{join({s, t, Bytes(u.begin(), u.begin() + 5)}), Bytes(u.begin() + 5, u.end())}, 0};
  std::vector<std::size_t> lengths;
  auto step = [&] {
    return stepper.step(
        [&](yst::ReadAhead& a) { return a.fill_from([&](std::uint8_t* d, std::size_t n) { return sock.read(d, n); }); },
        [&](std::span<const std::uint8_t> h) -> long { return h[1] << 8 | h[2]; },
        [&](std::span<const std::uint8_t> p) {
          lengths.push_back(p.size());
          return p.size() == 9 ? 0 : 1;
        });
  };
  EXPECT_EQ(step().stop, Stop::Parser);
  EXPECT_EQ(sock.calls, 1);
  EXPECT_TRUE(stepper.packet_ready());
  EXPECT_EQ(step().stop, Stop::Parser);
  EXPECT_EQ(sock.calls, 1);
  EXPECT_TRUE(stepper.packet_ready());  // u's header, though not its payload
  const yst::PacketStepper::Result r = step();
  EXPECT_EQ(r.stop, Stop::Drained);
  EXPECT_TRUE(r.moved);
  EXPECT_EQ(sock.calls, 3);  // the rest of u, then nothing
  EXPECT_EQ(lengths, (std::vector<std::size_t>{4, 6, 9}));
}

// A parser's sweep takes the whole packets of its kind at the front of the buffer in one go
// and hands anything else to the packet-by-packet path; its code stops the step like a
// packet's answer. A read size below the capacity keeps every read the same size while the
// start of a packet waits at the front.
TEST(PacketStepper, ASweepTakesTheRunsItKnowsAndReadsKeepOneSize) {
  const Bytes x1 = packet(9, 2), x2 = packet(9, 3), a = packet(1, 1), x3 = packet(9, 4), stop = packet(9, 0),
              a2 = packet(1, 2);
  yst::PacketStepper stepper(kHead, 24, 16);
  Socket sock{{join({x1, x2, a, x3, stop, a2})}, 0};
  std::vector<Bytes> swept, single;
  Bytes head;
  auto step = [&] {
    return stepper.step(
        [&](yst::ReadAhead& r) { return r.fill_from([&](std::uint8_t* d, std::size_t n) { return sock.read(d, n); }); },
        [&](std::span<const std::uint8_t> h) -> long {
          head.assign(h.begin(), h.end());
          return h[1] << 8 | h[2];
        },
        [&](std::span<const std::uint8_t> p) {
          single.push_back(head);
          single.back().insert(single.back().end(), p.begin(), p.end());
          return 0;
        },
        [&](std::span<const std::uint8_t> b, int& code) -> std::size_t {
          std::size_t at = 0;
          while (b.size() - at >= kHead && b[at] == 9) {
            const std::size_t n = kHead + (b[at + 1] << 8 | b[at + 2]);
            if (b.size() - at < n) break;
            swept.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            at += n;
            if (n == kHead) {  // an empty one of this kind stops the step
              code = 5;
              break;
            }
          }
          return at;
        });
  };
  yst::PacketStepper::Result r = step();
  EXPECT_EQ(r.stop, Stop::Parser);
  EXPECT_EQ(r.code, 5);
  r = step();
  EXPECT_EQ(r.stop, Stop::Drained);
  EXPECT_EQ(swept, (std::vector<Bytes>{x1, x2, x3, stop}));
  EXPECT_EQ(single, (std::vector<Bytes>{a, a2}));
  // The second read asks for 16 though one byte of x3 waits at the front.
  EXPECT_EQ(sock.asked, (std::vector<std::size_t>{16, 16, 16}));
}

}  // namespace
