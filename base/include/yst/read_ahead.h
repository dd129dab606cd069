// Reading a TCP byte stream ahead of its parser: one receive call fills a buffer of some
// tens of KiB, and the parser takes headers and payloads out of it, so that a stream of
// small packets costs one system call per buffer rather than two per packet. Bytes read
// past what the parser has taken stay here, in order, for its next call; nothing is read
// while the parser has enough.
//
// Not thread-safe: the owner's lock guards it like the socket it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace yst {

class ReadAhead {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // The buffer is allocated by the first read, so an owner that never reads costs nothing.
  // Each receive call asks for up to `read_size` bytes (at most the capacity): a parser that
  // keeps the start of a packet at the front leaves a read size below the capacity the room
  // to ask for the same amount every time.
  explicit ReadAhead(std::size_t capacity = kDefaultCapacity, std::size_t read_size = 0)
      : read_size_(read_size == 0 || read_size > capacity ? capacity : read_size), capacity_(capacity) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The bytes read and not yet taken.
  const std::uint8_t* data() const { return buf_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }
  // Takes `n` (at most size()) bytes off the front. Inline: a parser calls it twice a packet.
  void consume(std::size_t n) {
    begin_ += n < size() ? n : size();
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Forgets every buffered byte (the socket was replaced).
  void reset() {
    begin_ = end_ = 0;
    drained_ = false;
  }
  // Whether the last receive call got less than it asked for: the socket held nothing more
  // at that moment. An owner that learns of new bytes from the kernel (a poll) need not
  // read again before it hears of them; a short read saves the call that would meet EAGAIN.
  bool drained() const { return drained_; }
  // The owner heard of new bytes on the socket: drained() is false until the next receive.
  void note_ready() { drained_ = false; }

  // Results of fill.
  static constexpr int kWouldBlock = 0;
  static constexpr int kError = -1;
  static constexpr int kPeerClosed = -2;
  // One receive call into the free room, the buffered bytes first moved to the front so
  // that up to capacity() bytes lie contiguous: the number of bytes added (> 0), 0 when
  // the socket has nothing, -1 on a socket error or when no memory can be had, -2 when
  // the peer has closed. A failure logs the line of YST_TCPRecvDataNB (NB2).
  int fill(int sock);
  // The same, with the receive call made by `read(dst, room)`: bytes read (> 0), 0 nothing
  // now, or a negative result, handed back as it is. For owners that read through their
  // own call (one that must not log, say).
  template <class Read>
  int fill_from(Read&& read) {
    if (!make_room()) return kError;
    if (end_ == capacity_) return kWouldBlock;  // full: the parser takes first
    const std::size_t room = capacity_ - end_;
    const int n = read(buf_.get() + end_, room < read_size_ ? room : read_size_);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }

  // The contract of YST_TCPRecvDataNB (or, with `close_is_minus2`, YST_TCPRecvDataNB2):
  // buffer[*progress, target) is filled from the bytes read ahead, then from the socket;
  // 0 complete (progress back to 0), 1 nothing moved, 2 part moved, -1 error (and close
  // for the first form), -2 peer closed. A large remainder is received straight into
  // `buffer`, a small one through the read-ahead buffer.
  int recv(int sock, void* buffer, int* progress, int target, bool close_is_minus2);

 private:
  // Allocates the buffer on first use and moves the buffered bytes to its front: false when
  // no memory can be had.
  bool make_room();
  // Moves buffered bytes into out[*progress, target): whether any moved.
  bool take_into(std::uint8_t* out, int* progress, int target);
  void note_drained(int got, int asked);

  std::size_t read_size_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // one past the last byte read
  bool drained_ = false;
};

}  // namespace yst
