// Receiving a frame's pieces straight into the frame. The wire tells no frame's length, only
// each piece's, and every piece but a frame's last carries 1392 bytes: so once a piece's
// header is read, one receive call takes the rest of its payload into the frame, and the
// pieces expected behind it as headers (8 bytes each, aside) and payloads (at their place
// in the frame), then whatever follows into the read-ahead buffer. Each header that came is
// checked as any other; from the first that is not an expected piece (a frame's shorter
// last piece, another kind of packet, a header cut by the read's end) on, the bytes are
// copied into the read-ahead buffer in front of those that came there, and the stepper
// takes them as it would have.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wbtchannel/tcp_channel.h"
#include "yst/ystlog.h"

namespace wbt {
namespace {

unsigned tag_of(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

int TcpChannel::straight_piece_end(bool last) {
  straight_left_ = 0;
  const int r = assembler_.piece_end(last);
  if (r == wbtwire::kErrLast) xprintf("[%08X] doRecvDataPacket failed, recv unexpect end packet.\r\n", tag_of(this));
  return r < 0 ? r : 0;
}

int TcpChannel::straight_step(std::uint32_t now) {
  yst::ReadAhead& ahead = stepper_.ahead();
  while (straight_left_ > 0) {
    if (ahead.size() > 0) {
      // Bytes of the piece read ahead with its header: the usual copy.
      const std::size_t n = std::min(straight_left_, ahead.size());
      const int r = assembler_.take_part(std::span<const std::uint8_t>(ahead.data(), n));
      ahead.consume(n);
      count(n);
      straight_left_ -= n;
      if (r < 0) return r;
      if (straight_left_ == 0) return straight_piece_end(straight_last_);
      continue;
    }
    const std::span<std::uint8_t> room = assembler_.room();
    if (room.size() >= straight_left_) return straight_read(now, room);
    // The frame has left the caller's buffer (taken back at the end of a call) or outgrown
    // it: the rest of the piece comes through the read-ahead buffer.
    const int r = ahead.fill(sock_);
    if (r == 0) return 1;
    if (r == yst::ReadAhead::kPeerClosed) return kErrPeerClosed;
    if (r < 0) return kErrRecv;
    last_recv_ = now;
  }
  return 0;
}

int TcpChannel::straight_read(std::uint32_t now, std::span<std::uint8_t> room) {
  yst::ReadAhead& ahead = stepper_.ahead();
  std::uint8_t* const blank = ahead.blank();
  if (!blank) return kErrRecv;
  constexpr std::size_t kPiece = wbtwire::kMaxSendPayload;
  constexpr std::size_t kPacket = wbtwire::kPacketHeaderSize + kPiece;
  const std::size_t cap = ahead.capacity();
  const std::size_t rest = straight_left_;  // of the piece under way
  // Full pieces are expected only within the previous frame's length, and where the
  // caller's buffer and the read-ahead buffer have room for them.
  const std::size_t so_far = assembler_.frame_length() + rest;
  std::size_t expected = 0;
  while (expected < kMaxExpected && rest + (expected + 1) * kPacket <= cap &&
         rest + (expected + 1) * kPiece <= room.size() && so_far + (expected + 1) * kPiece <= last_frame_)
    ++expected;

  iovec parts[2 + 2 * kMaxExpected];
  int count_parts = 0;
  parts[count_parts++] = {room.data(), rest};
  for (std::size_t i = 0; i < expected; ++i) {
    parts[count_parts++] = {expected_heads_[i].data(), wbtwire::kPacketHeaderSize};
    parts[count_parts++] = {room.data() + rest + i * kPiece, kPiece};
  }
  // The read-ahead buffer's part begins where the expected bytes would end in it, so that
  // misplaced bytes go in front of it, in order, without a further move.
  const std::size_t tail_at = rest + expected * kPacket;
  const std::size_t asked = cap;
  if (tail_at < cap) parts[count_parts++] = {blank + tail_at, cap - tail_at};

  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = static_cast<std::size_t>(count_parts);
  const ssize_t got = recvmsg(sock_, &msg, MSG_DONTWAIT);
  if (got == 0) {
    xprintf("%d tcp recv data nonblock gracefully failed: %d.\r\n", sock_, -2);
    ahead.note_received(-2, asked);
    return kErrPeerClosed;
  }
  if (got < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      ahead.note_received(0, asked);
      return 1;
    }
    xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock_, e);
    ahead.note_received(-1, asked);
    return kErrRecv;
  }
  ahead.note_received(static_cast<int>(got), asked);
  last_recv_ = now;

  std::size_t left = static_cast<std::size_t>(got);
  std::size_t take = std::min(left, rest);
  assembler_.took(take);
  count(take);
  left -= take;
  straight_left_ -= take;
  if (straight_left_ > 0) return 1;  // the socket held less than the piece
  if (const int r = straight_piece_end(straight_last_); r != 0) return r;

  std::size_t i = 0;
  for (; i < expected && left >= wbtwire::kPacketHeaderSize && !assembler_.ready(); ++i) {
    const wbtwire::WBTPacketHeader h = wbtwire::read_packet_header(expected_heads_[i]);
    if (h.type != wbtwire::kFrameData || h.first != 0 || h.length != kPiece) {
      // Not the piece expected: a hostile header fails here as it would in the stepper.
      if (const int c = wbtwire::check_packet_header(h); c != 0) {
        header_ = h;
        return checked(h);
      }
      break;
    }
    if (const int c = checked(h); c != 0) return c;
    header_ = h;
    left -= wbtwire::kPacketHeaderSize;
    take = std::min(left, kPiece);
    assembler_.took(take);
    count(take);
    left -= take;
    if (take < kPiece) {
      straight_left_ = kPiece - take;
      straight_last_ = h.last == 1;
      return 1;
    }
    if (const int r = straight_piece_end(h.last == 1); r != 0) return r;
  }
  if (left == 0) return 0;

  // From expected piece i on, the bytes are not what they were taken for.
  std::size_t misplaced = std::min(left, (expected - i) * kPacket);
  const std::size_t tail_got = left - misplaced;
  std::uint8_t* out = blank + tail_at - misplaced;
  const std::size_t begin = tail_at - misplaced;
  for (; misplaced > 0; ++i) {
    std::size_t n = std::min(misplaced, wbtwire::kPacketHeaderSize);
    std::memcpy(out, expected_heads_[i].data(), n);
    out += n;
    misplaced -= n;
    n = std::min(misplaced, kPiece);
    std::memcpy(out, room.data() + rest + i * kPiece, n);
    out += n;
    misplaced -= n;
  }
  ahead.place(begin, tail_at + tail_got);
  return 0;
}

}  // namespace wbt
