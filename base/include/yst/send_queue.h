// Bytes waiting for a socket that must never hold up the caller (C++ only, header-only so
// that every copy of the utilities carries it without exporting it).
//
// The owner appends what it wants sent and pumps whenever it likes; a pump sends what the
// socket takes at once and never waits. A socket that takes nothing for `stallMs` while
// bytes wait counts as failed, like a send retried that long. Not thread-safe: the owner
// keeps it under its own lock.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "obl/obl.h"

namespace yst {

class SendQueue {
 public:
  // Done: nothing waits. More: maxBytes went, more waits. Waiting: the socket is full for
  // now. Failed: a send error, or no byte taken for stallMs (the waiting bytes stay; the
  // owner drops the socket).
  enum class Pump { Done, More, Waiting, Failed };

  SendQueue(size_t capacity, uint32_t stallMs) : capacity_(capacity), stallMs_(stallMs) {}

  // All of it or nothing: false when it does not fit beside what waits.
  bool append(const void* data, size_t n) {
    if (n > capacity_ - size()) return false;
    bytes_.append(static_cast<const char*>(data), n);
    return true;
  }

  size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }

  void clear() {
    bytes_.clear();
    head_ = 0;
    stalled_ = false;
  }

  // Sends what the socket takes now, at most maxBytes (an owner that sends under a lock
  // others wait for keeps each step short).
  Pump pump(int sock, size_t maxBytes = static_cast<size_t>(-1)) {
    size_t sent = 0;
    while (head_ < bytes_.size()) {
      if (sent >= maxBytes) return Pump::More;
      const size_t n0 = bytes_.size() - head_ < maxBytes - sent ? bytes_.size() - head_ : maxBytes - sent;
      const ssize_t n = ::send(sock, bytes_.data() + head_, n0, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        head_ += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
        stalled_ = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        const uint32_t now = OBL_GetTickCount();
        if (!stalled_) {
          stalled_ = true;
          stallStart_ = now;
        } else if (static_cast<uint32_t>(now - stallStart_) >= stallMs_) {
          return Pump::Failed;
        }
        if (head_ > bytes_.size() / 2) {
          bytes_.erase(0, head_);
          head_ = 0;
        }
        return Pump::Waiting;
      }
      return Pump::Failed;
    }
    clear();
    return Pump::Done;
  }

 private:
  size_t capacity_;
  uint32_t stallMs_;
  std::string bytes_;
  size_t head_ = 0;
  bool stalled_ = false;
  uint32_t stallStart_ = 0;
};

}  // namespace yst
