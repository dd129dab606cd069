// Shared by the channel's read-ahead tests: frames cut into packets as a relay sends them,
// written into one end of a socketpair whose other end is the channel, and the frames the
// channel hands back.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "wbt/wbt.h"

namespace wbttest {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
  std::uint8_t type = 1;
  std::uint16_t number = 0;
  Bytes data;  // begins with its MediaFrameHead
  bool operator==(const Frame&) const = default;
};

// No run of the content repeats at a shift of a packet or a header, so a byte put in the
// wrong place shows.
inline Frame make_frame(std::size_t size, std::uint16_t number, std::uint8_t key) {
  Frame f;
  f.number = number;
  f.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(number * 13 + i * 7 + i / 251);
  f.data[8] = key;
  return f;
}

inline Bytes header(std::uint8_t type, bool first, bool last, std::size_t n, std::uint8_t key = 0) {
  return {2, type, first, last, key, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The frame's packets as a relay sends them: frame header and frame cut into 1392-byte pieces.
inline Bytes packets(const Frame& f) {
  Bytes stream = {0xFF, 0xFF,  static_cast<std::uint8_t>(f.number), static_cast<std::uint8_t>(f.number >> 8), 0, 0,
                  0,    f.type};
  stream.insert(stream.end(), f.data.begin(), f.data.end());
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += 1392) {
    const std::size_t n = std::min<std::size_t>(1392, stream.size() - at);
    const Bytes h = header(10, at == 0, at + n == stream.size(), n, f.data[8] ? 1 : 0);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
  }
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes keepalive() { return header(0, false, false, 0); }
inline Bytes end_of_stream() { return Bytes{2, 10, 1, 1, 1, 0, 0, 0}; }

class SocketChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WBT_StartUp(), 0); }
  void TearDown() override {
    close_channel();
    WBT_CleanUp();
  }

  // `socket_room` > 0: the socket holds that much, so that a write never waits for a read.
  void open_channel(int socket_room = 0) {
    close_channel();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (socket_room > 0) {
      setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &socket_room, sizeof socket_room);
      setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &socket_room, sizeof socket_room);
    }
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
  // Takes frames into buffers of `room` bytes until the channel answers anything but 0 (a
  // frame larger than that is taken with a buffer of its size); that answer is returned.
  // The socketpair delivers written bytes at once, so 1 means the channel has nothing more.
  int drain(std::vector<Frame>& got, std::size_t room = 64 * 1024) {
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
  int reader_ = -1;  // the channel's end, for what it holds unread
};

}  // namespace wbttest
