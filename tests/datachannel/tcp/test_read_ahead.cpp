// The TCP channel reads ahead: one receive call takes as many packets as the socket holds
// and the channel parses them out of its own buffer. Over a socketpair, the writer's bytes
// arrive in the pieces each case chooses; whatever the cut, the channel hands out exactly
// the frames that were written, byte for byte and in order, then the result that follows
// them (nothing more yet, the peer's close, or the end of stream).
#include <sys/ioctl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "socket_channel.h"

namespace {

using wbttest::Bytes;
using wbttest::end_of_stream;
using wbttest::Frame;
using wbttest::join;
using wbttest::keepalive;
using wbttest::make_frame;
using wbttest::packets;

using ReadAhead = wbttest::SocketChannelTest;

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
