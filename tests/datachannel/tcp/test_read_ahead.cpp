// The TCP channel reads ahead: one receive call takes as many packets as the socket holds
// and the channel parses them out of its own buffer. Over a socketpair, the writer's bytes
// arrive in the pieces each case chooses; whatever the cut, the channel hands out exactly
// the frames that were written, byte for byte and in order, then the result that follows
// them (nothing more yet, the peer's close, or the end of stream).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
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

Frame make_frame(std::size_t size, std::uint16_t number, std::uint8_t key) {
  Frame f;
  f.number = number;
  f.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(number * 31 + i * 7);
  f.data[8] = key;
  return f;
}

void put_packet(Bytes& out, std::uint8_t type, bool first, bool last, std::uint8_t key, const std::uint8_t* p,
                std::size_t n) {
  const Bytes head = {2, type, first, last, key, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), p, p + n);
}

// The frame's packets as a relay sends them: frame header and frame cut into 1392-byte pieces.
Bytes packets(const Frame& f) {
  Bytes stream = {0xFF, 0xFF,  static_cast<std::uint8_t>(f.number), static_cast<std::uint8_t>(f.number >> 8), 0, 0,
                  0,    f.type};
  stream.insert(stream.end(), f.data.begin(), f.data.end());
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += 1392) {
    const std::size_t n = std::min<std::size_t>(1392, stream.size() - at);
    put_packet(out, 10, at == 0, at + n == stream.size(), f.data[8] ? 1 : 0, stream.data() + at, n);
  }
  return out;
}

Bytes keepalive() { return Bytes{2, 0, 0, 0, 0, 0, 0, 0}; }
Bytes end_of_stream() { return Bytes{2, 10, 1, 1, 1, 0, 0, 0}; }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ReadAhead : public ::testing::Test {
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
    writer_ = sv[1];
    reader_ = sv[0];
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
  // Takes frames until the channel answers anything but 0; that answer is returned. The
  // socketpair delivers written bytes at once, so 1 means the channel has nothing more.
  int drain(std::vector<Frame>& got) {
    for (;;) {
      Bytes buf(64 * 1024);
      int len = static_cast<int>(buf.size()), type = 0, key = 0;
      std::uint16_t no = 0;
      const int r = WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no);
      if (r != 0) return r;
      buf.resize(static_cast<std::size_t>(len));
      got.push_back(Frame{static_cast<std::uint8_t>(type), no, buf});
    }
  }

  hWBT h_ = nullptr;
  int writer_ = -1;
  int reader_ = -1;
};

// Three frames (one of three packets, one of one, one of two) with a keepalive between,
// cut in two at every byte: the channel reads whatever is there, parses what is whole and
// keeps the rest for the next read.
TEST_F(ReadAhead, PacketsCutAtEveryByteArriveWhole) {
  const Frame a = make_frame(3000, 1, 1), b = make_frame(100, 2, 0), c = make_frame(1500, 3, 0);
  const Bytes stream = join({packets(a), keepalive(), packets(b), packets(c)});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    open_channel();
    std::vector<Frame> got;
    write_all(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    ASSERT_EQ(drain(got), 1) << "cut at " << cut;
    write_all(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    ASSERT_EQ(drain(got), 1) << "cut at " << cut;
    ASSERT_EQ(got, (std::vector<Frame>{a, b, c})) << "cut at " << cut;
  }
}

struct Case {
  const char* name;
  std::vector<Bytes> writes;  // each written, then the channel drained
  bool close_after = false;   // the writer closes after the last write
  std::vector<Frame> frames;
  int then;   // the result after the frames
  int after;  // and the result of the call after that
};

TEST_F(ReadAhead, TableOfCases) {
  const Frame a = make_frame(5000, 7, 1), b = make_frame(40, 8, 0), c = make_frame(2800, 9, 0);
  const Bytes pa = packets(a), pb = packets(b), pc = packets(c);
  const Bytes half_c(pc.begin(), pc.begin() + 700);       // a packet cut inside its payload
  const Bytes first_of_c(pc.begin(), pc.begin() + 1400);  // the first of c's three packets
  const Case cases[] = {
      {"several frames in one write", {join({pa, pb, pc})}, false, {a, b, c}, 1, 1},
      {"frames over several writes",
       {pa, join({pb, half_c}), Bytes(pc.begin() + 700, pc.end())},
       false,
       {a, b, c},
       1,
       1},
      {"peer closes mid-packet", {join({pa, pb, half_c})}, true, {a, b}, -9, -9},
      {"peer closes mid-header", {join({pa, Bytes(pb.begin(), pb.begin() + 5)})}, true, {a}, -9, -9},
      {"peer closes after whole frames", {join({pa, pb})}, true, {a, b}, -9, -9},
      {"end of stream right after a frame", {join({pa, end_of_stream()})}, false, {a}, 3, 1},
      {"end of stream in the middle of a frame", {join({pb, first_of_c, end_of_stream()})}, false, {b}, 3, 1},
      {"end of stream, then the peer closes", {join({pb, end_of_stream()})}, true, {b}, 3, -9},
      {"keepalives only", {join({keepalive(), keepalive()})}, false, {}, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open_channel();
    std::vector<Frame> got;
    int r = 0;
    for (std::size_t i = 0; i < k.writes.size(); ++i) {
      write_all(k.writes[i]);
      if (i + 1 == k.writes.size() && k.close_after) {
        close(writer_);
        writer_ = -1;
      }
      r = drain(got);
    }
    EXPECT_EQ(got, k.frames);
    EXPECT_EQ(r, k.then);
    // An end of stream is reported once; a failure stays.
    EXPECT_EQ(drain(got), k.after);
    EXPECT_EQ(got.size(), k.frames.size());
  }
}

// One receive call serves every packet the socket holds: after the first frame has been
// handed out the socket is empty, and the frames behind it come out of the channel's
// buffer.
TEST_F(ReadAhead, OneReadServesManyPackets) {
  open_channel();
  std::vector<Frame> sent;
  Bytes stream;
  for (std::uint16_t i = 0; i < 20; ++i) {
    sent.push_back(make_frame(1000 + i * 50, i, i == 0));
    const Bytes p = packets(sent.back());
    stream.insert(stream.end(), p.begin(), p.end());
  }
  ASSERT_LT(stream.size(), 48u * 1024);
  write_all(stream);
  Bytes buf(8192);
  int len = static_cast<int>(buf.size()), type = 0, key = 0;
  std::uint16_t no = 0;
  ASSERT_EQ(WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no), 0);
  int left = -1;
  ASSERT_EQ(ioctl(reader_, FIONREAD, &left), 0);
  EXPECT_EQ(left, 0);
  std::vector<Frame> got{Frame{static_cast<std::uint8_t>(type), no, Bytes(buf.begin(), buf.begin() + len)}};
  EXPECT_EQ(drain(got), 1);
  EXPECT_EQ(got, sent);
}

// A frame the caller drops, or leaves because its buffer is too small, does not disturb
// the frames read ahead behind it.
TEST_F(ReadAhead, DroppedAndRefusedFramesKeepTheOnesBehind) {
  open_channel();
  const Frame a = make_frame(3000, 1, 1), b = make_frame(2000, 2, 0), c = make_frame(12, 3, 0);
  write_all(join({packets(a), packets(b), packets(c), end_of_stream()}));
  int len = 0, type = 0, key = 0;
  std::uint16_t no = 0;
  ASSERT_EQ(WBT_RecvProbe(h_, &len, &type, &key, &no), 0);
  EXPECT_EQ(len, 3000);
  EXPECT_EQ(WBT_DropRecvFrame(h_), 0);
  Bytes small(100);
  len = static_cast<int>(small.size());
  ASSERT_EQ(WBT_RecvFrame(h_, small.data(), &len, &type, &key, &no), 2);
  EXPECT_EQ(len, 2000);
  std::vector<Frame> got;
  EXPECT_EQ(drain(got), 3);
  EXPECT_EQ(got, (std::vector<Frame>{b, c}));
}

}  // namespace
