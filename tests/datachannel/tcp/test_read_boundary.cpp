// A frame whose pieces straddle the end of the channel's 64 KiB receive call: each case
// sends a filler frame and a frame of twelve thousand bytes, so that the first receive call
// ends 700 bytes into the second piece of the frame behind them, then the bytes behind that
// point break the run of full pieces: a shorter last piece, a packet of another kind or a
// new frame among the pieces, a header or a payload cut by the end of a write, a hostile
// header. The frames handed out must be exactly those written, and the result after them
// the one that a reader of whole packets gives.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "socket_channel.h"

namespace {

using wbttest::Bytes;
using wbttest::end_of_stream;
using wbttest::Frame;
using wbttest::header;
using wbttest::join;
using wbttest::keepalive;
using wbttest::packets;

Frame make_frame(std::size_t size, std::uint16_t number) { return wbttest::make_frame(size, number, number == 0); }

// Where packet `k` of a frame's packets begins (every packet before it being full).
constexpr std::size_t at_packet(std::size_t k) { return k * 1400; }

using ReadBoundary = wbttest::SocketChannelTest;

struct Case {
  const char* name;
  Bytes stream;                   // written behind the lead-in
  std::vector<std::size_t> cuts;  // where the stream's writes end, counted from its start
  std::vector<Frame> frames;      // handed out after the lead-in's
  int then;                       // the result after them
  std::size_t room = 1 << 20;     // the caller's buffer
};

// A filler frame, then `lead`: the channel's first receive call, 64 KiB, ends 700 bytes
// into the payload of the second piece of the frame behind them, the bytes behind that
// point still in the socket.
Bytes lead_in(const Frame& lead, std::vector<Frame>& frames) {
  const Bytes pl = packets(lead);
  const std::size_t want = 64 * 1024 - pl.size() - at_packet(1) - 700;
  std::size_t n = want;
  while (packets(make_frame(n, 100)).size() > want) --n;
  const Frame filler = make_frame(n, 100);
  frames = {filler, lead};
  Bytes out = join({packets(filler), pl});
  EXPECT_EQ(out.size(), want + pl.size());
  return out;
}

TEST_F(ReadBoundary, TableOfCases) {
  // `lead` and `same` are eight full pieces and a part; `shorter` ends in its third piece,
  // `tiny` is one piece, `large` spans several receive calls.
  const Frame lead = make_frame(12000, 0), same = make_frame(12000, 1), shorter = make_frame(3000, 2),
              tiny = make_frame(200, 3), large = make_frame(150000, 4), next = make_frame(12000, 5);
  const Bytes ps = packets(same), psh = packets(shorter), pt = packets(tiny), pg = packets(large), pn = packets(next);
  // `same`, its fourth piece behind a keepalive that comes between pieces.
  Bytes same_keepalive = ps;
  const Bytes ka = keepalive();
  same_keepalive.insert(same_keepalive.begin() + static_cast<long>(at_packet(3)), ka.begin(), ka.end());
  // `same` with a hostile header among its pieces: a length above 1400, a version other
  // than 2.
  Bytes too_long = ps, bad_version = ps, bad_type = ps, bad_first = ps, bad_last = ps;
  too_long[at_packet(5) + 6] = 0x05, too_long[at_packet(5) + 7] = 0x79;  // 1401
  bad_version[at_packet(5)] = 3;
  bad_type[at_packet(5) + 1] = 12;
  bad_first[at_packet(5) + 2] = 2;
  bad_last[at_packet(5) + 3] = 2;
  // `same` whose pieces from the fifth on are replaced by `next` (the relay dropped the rest).
  const Bytes restarted = join({Bytes(ps.begin(), ps.begin() + static_cast<long>(at_packet(4))), pn});
  const Bytes ended = join({Bytes(ps.begin(), ps.begin() + static_cast<long>(at_packet(4))), end_of_stream()});

  const Case cases[] = {
      {"full pieces, then the last", join({ps, pn}), {}, {same, next}, 1},
      {"a shorter frame, then frames behind it", join({psh, pt, pn}), {}, {shorter, tiny, next}, 1},
      {"a header cut by the end of a write", join({ps, pn}), {at_packet(4) + 3}, {same, next}, 1},
      {"a payload cut by the end of a write", join({ps, pn}), {at_packet(4) + 500}, {same, next}, 1},
      {"the last piece cut by the end of a write", join({ps, pn}), {at_packet(8) + 20}, {same, next}, 1},
      {"cut in several pieces",
       join({ps, pn}),
       {at_packet(2) + 4, at_packet(3) + 1000, at_packet(4) + 8, at_packet(6) + 9},
       {same, next},
       1},
      {"a keepalive between pieces", join({same_keepalive, pn}), {}, {same, next}, 1},
      {"a new frame among the pieces", restarted, {}, {next}, 1},
      {"an end of stream among the pieces", ended, {}, {}, 3},
      {"frames larger than one read", join({pg, pg, pn}), {}, {large, large, next}, 1},
      {"a length above 1400 among the pieces", too_long, {}, {}, -203},
      {"a version other than 2 among the pieces", bad_version, {}, {}, -201},
      {"an unknown packet type among the pieces", bad_type, {}, {}, -202},
      {"a first flag of 2 among the pieces", bad_first, {}, {}, -204},
      {"a last flag of 2 among the pieces", bad_last, {}, {}, -205},
      {"a frame larger than the caller's buffer", join({ps, pn}), {}, {same, next}, 1, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_channel(1 << 20);
    std::vector<Frame> want;
    const Bytes head = lead_in(lead, want);
    want.insert(want.end(), k.frames.begin(), k.frames.end());
    Bytes stream = join({head, k.stream});
    std::vector<std::size_t> ends;
    for (std::size_t c : k.cuts) ends.push_back(head.size() + c);
    ends.push_back(stream.size());
    std::vector<Frame> got;
    int r = 0;
    std::size_t from = 0;
    for (std::size_t to : ends) {
      write_all(Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to)));
      from = to;
      r = drain(got, k.room);
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
    EXPECT_EQ(r, k.then);
  }
}

}  // namespace
