#include "yst/read_ahead.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "obl/obl.h"
#include "yst/ystlog.h"

namespace yst {

bool ReadAhead::make_room() {
  if (!buf_) {
    buf_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!buf_) return false;
  }
  if (begin_ > 0) {
    // What is left is the start of one packet: a few bytes to move, at most.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return true;
}

int ReadAhead::fill(int sock) {
  const int n = fill_from([this, sock](std::uint8_t* dst, std::size_t room) {
    const int got = OBL_TCPRecvNB2(sock, dst, static_cast<int>(room));
    note_drained(got, static_cast<int>(room));
    if (got == -2) {
      xprintf("%d tcp recv data nonblock gracefully failed: %d.\r\n", sock, got);
      return kPeerClosed;
    }
    if (got < 0) {
      xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, got);
      return kError;
    }
    return got;
  });
  if (n == kError && !buf_) xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, -1);
  return n;
}

int ReadAhead::recv(int sock, void* buffer, int* progress, int target, bool close_is_minus2) {
  // Progress outside [0, target] would move the pointer out of the caller's buffer.
  if (!buffer || !progress || *progress < 0 || *progress > target) {
    xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, -1);
    return -1;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  bool moved = take_into(out, progress, target);
  if (*progress == target) {
    *progress = 0;
    return 0;
  }
  // One receive call at most: what the socket has is read, and a remainder waits for the
  // caller's next call as it would in the kernel.
  const std::size_t left = static_cast<std::size_t>(target - *progress);
  int got;
  if (left >= read_size_ / 2) {
    // Straight into the caller's buffer: a copy saved, and no byte past the end read.
    got = OBL_TCPRecvNB2(sock, out + *progress, static_cast<int>(left));
    note_drained(got, static_cast<int>(left));
    if (got == -2)
      xprintf("%d tcp recv data nonblock gracefully failed: %d.\r\n", sock, got);
    else if (got < 0)
      xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, got);
    if (got > 0) *progress += got;
  } else {
    got = fill(sock);
    if (got > 0) take_into(out, progress, target);
  }
  if (got > 0) {
    if (*progress < target) return 2;
    *progress = 0;
    return 0;
  }
  // Bytes that moved come first, as one receive call of the plain helper would have
  // returned them: the close or the error is for the next call, which meets it again.
  if (got == 0 || moved) return moved ? 2 : 1;
  if (got == kPeerClosed && close_is_minus2) return -2;
  return -1;
}

void ReadAhead::note_drained(int got, int asked) {
  // 0 is EAGAIN, or an interrupted call (which says nothing of the socket); a close or an
  // error ends the reading anyway.
  drained_ = got > 0 ? got < asked : got == 0 && errno != EINTR;
}

bool ReadAhead::take_into(std::uint8_t* out, int* progress, int target) {
  const std::size_t want = static_cast<std::size_t>(target - *progress);
  const std::size_t n = want < size() ? want : size();
  if (n == 0) return false;
  std::memcpy(out + *progress, data(), n);
  consume(n);
  *progress += static_cast<int>(n);
  return true;
}

}  // namespace yst
