// The read-ahead buffer's stand-in for YST_TCPRecvDataNB(2): the same results and the same
// bytes as the plain helper, whatever mix of small pieces, bytes already read ahead, large
// remainders (read straight into the caller's buffer) and closes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "obl/obl.h"
#include "yst/read_ahead.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class ReadAheadRecv : public testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    reader_ = sv[0];
    writer_ = sv[1];
    ASSERT_EQ(0, OBL_SetNonBlock(reader_, 1));
  }
  void TearDown() override {
    if (writer_ >= 0) close(writer_);
    close(reader_);
  }
  void give(const Bytes& b, std::size_t from, std::size_t n) {
    ASSERT_EQ(static_cast<ssize_t>(n), write(writer_, b.data() + from, n));
  }

  int reader_ = -1, writer_ = -1;
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

// Messages of a 24-byte head and a body, one of them far larger than the buffer: each is
// taken whole and in order, with 1 while nothing has come, 2 while part of one has.
TEST_F(ReadAheadRecv, HeadsAndBodiesOfAnySizeComeOutWhole) {
  yst::ReadAhead ahead(1024);
  const std::vector<std::size_t> bodies = {40, 3000, 0, 100};
  Bytes stream;
  for (std::size_t body : bodies) {
    Bytes head(24, static_cast<std::uint8_t>(body & 0xFF));
    stream.insert(stream.end(), head.begin(), head.end());
    const Bytes b = pattern(body);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  Bytes work(4096);
  int progress = 0;
  EXPECT_EQ(1, ahead.recv(reader_, work.data(), &progress, 24, true));
  give(stream, 0, 30);  // a head and 6 bytes of its body
  ASSERT_EQ(0, ahead.recv(reader_, work.data(), &progress, 24, true));
  EXPECT_EQ(Bytes(24, 40), Bytes(work.begin(), work.begin() + 24));
  EXPECT_EQ(2, ahead.recv(reader_, work.data(), &progress, 40, true));
  EXPECT_EQ(6, progress);
  give(stream, 30, stream.size() - 30);
  bool first = true;
  for (std::size_t body : bodies) {
    if (!first) {
      ASSERT_EQ(0, ahead.recv(reader_, work.data(), &progress, 24, true));
      EXPECT_EQ(Bytes(24, static_cast<std::uint8_t>(body & 0xFF)), Bytes(work.begin(), work.begin() + 24));
    }
    first = false;
    int r = body > 0 ? 2 : 0;
    for (int i = 0; i < 100 && r == 2; ++i)
      r = ahead.recv(reader_, work.data(), &progress, static_cast<int>(body), true);
    ASSERT_EQ(0, r) << body;
    EXPECT_EQ(0, progress);
    EXPECT_EQ(pattern(body), Bytes(work.begin(), work.begin() + static_cast<long>(body))) << body;
  }
  EXPECT_EQ(1, ahead.recv(reader_, work.data(), &progress, 24, true));
}

// A close is -2 for the second form and -1 for the first, once the bytes read ahead
// before it have been taken.
TEST_F(ReadAheadRecv, ACloseComesAfterTheBytesBeforeIt) {
  for (bool minus2 : {true, false}) {
    SCOPED_TRACE(minus2);
    TearDown();
    SetUp();
    yst::ReadAhead ahead;
    const Bytes b = pattern(50);
    give(b, 0, b.size());
    close(writer_);
    writer_ = -1;
    Bytes got(50);
    int progress = 0;
    ASSERT_EQ(0, ahead.recv(reader_, got.data(), &progress, 20, minus2));
    ASSERT_EQ(2, ahead.recv(reader_, got.data(), &progress, 40, minus2));  // the last 30, and no more
    EXPECT_EQ(30, progress);
    EXPECT_EQ(minus2 ? -2 : -1, ahead.recv(reader_, got.data(), &progress, 40, minus2));
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), Bytes(got.begin(), got.begin() + 30));
  }
}

}  // namespace
