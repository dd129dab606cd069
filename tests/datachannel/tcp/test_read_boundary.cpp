// A frame whose pieces straddle the end of the channel's 64 KiB receive call: each case
// sends a filler frame and a frame of twelve thousand bytes, so that the first receive call
// ends 700 bytes into the second piece of the frame behind them, then the bytes behind that
// point break the run of full pieces: a shorter last piece, a packet of another kind or a
// new frame among the pieces, a header or a payload cut by the end of a write, a hostile
// header. The frames handed out must be exactly those written, and the result after them
// the one that a reader of whole packets gives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "wbt/wbt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint8_t type = 1;
  std::uint16_t number = 0;
  Bytes data;  // begins with its MediaFrameHead
  bool operator==(const Frame&) const = default;
};

Frame make_frame(std::size_t size, std::uint16_t number) {
  Frame f;
  f.number = number;
  f.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(number * 13 + i * 7 + i / 251);
  f.data[8] = number == 0;
  return f;
}

Bytes header(std::uint8_t type, bool first, bool last, std::size_t n) {
  return {2, type, first, last, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The frame's packets as a relay sends them: frame header and frame in 1392-byte pieces.
Bytes packets(const Frame& f) {
  Bytes stream = {0xFF, 0xFF,  static_cast<std::uint8_t>(f.number), static_cast<std::uint8_t>(f.number >> 8), 0, 0,
                  0,    f.type};
  stream.insert(stream.end(), f.data.begin(), f.data.end());
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += 1392) {
    const std::size_t n = std::min<std::size_t>(1392, stream.size() - at);
    const Bytes h = header(10, at == 0, at + n == stream.size(), n);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
  }
  return out;
}

// Where packet `k` of a frame's packets begins (every packet before it being full).
constexpr std::size_t at_packet(std::size_t k) { return k * 1400; }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes keepalive() { return Bytes(header(0, false, false, 0)); }
Bytes end_of_stream() { return Bytes{2, 10, 1, 1, 1, 0, 0, 0}; }

class ReadBoundary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WBT_StartUp(), 0); }
  void TearDown() override {
    close_channel();
    WBT_CleanUp();
  }
  void open_channel() {
    close_channel();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Room for the largest case in the socket, so that a write never waits for a read.
    const int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    writer_ = sv[1];
    h_ = WBT_CreateWithoutChat(sv[0], "tok");
    ASSERT_NE(h_, nullptr);
  }
  void close_channel() {
    if (h_) WBT_Close(h_);
    h_ = nullptr;
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }
  void write_all(const Bytes& b) {
    std::size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = write(writer_, b.data() + at, b.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  // Takes frames into buffers of `room` bytes until the channel answers anything but 0
  // (a frame larger than that is taken with a buffer of its size); that answer is returned.
  int drain(std::vector<Frame>& got, std::size_t room) {
    for (;;) {
      Bytes buf(room);
      int len = static_cast<int>(buf.size()), type = 0, key = 0;
      std::uint16_t no = 0;
      int r = WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no);
      if (r == 2) {
        buf.resize(static_cast<std::size_t>(len));
        r = WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no);
      }
      if (r != 0) return r;
      buf.resize(static_cast<std::size_t>(len));
      got.push_back(Frame{static_cast<std::uint8_t>(type), no, buf});
    }
  }

  hWBT h_ = nullptr;
  int writer_ = -1;
};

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
  Bytes too_long = ps, bad_version = ps;
  too_long[at_packet(5) + 6] = 0x05, too_long[at_packet(5) + 7] = 0x79;  // 1401
  bad_version[at_packet(5)] = 3;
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
      {"a frame larger than the caller's buffer", join({ps, pn}), {}, {same, next}, 1, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_channel();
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
