// The byte stream under one kit connection: its socket, the bytes the HTTP parser read
// past an upgrade request, and when bytes last moved each way (for the time limits).
//
// The HTTP side reads and writes through it directly; Beast's WebSocket stream sits on a
// WireRef. Beast's stream reads its own socket, so the frames a client sent right behind
// its upgrade request, already read by us, are handed to it first from `ahead_`.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "drained_read.h"

namespace httpkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Wire {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Wire(tcp::socket s) : sock_(std::move(s)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& socket() noexcept { return sock_; }

  // Bytes already read from the socket that the next reads return first.
  void put_back(std::string_view bytes) { ahead_.append(bytes); }
  std::size_t ahead_size() const { return ahead_.size(); }

  Clock::time_point last_read() const { return last_read_; }
  Clock::time_point last_write() const { return last_write_; }
  // Restarts the write clock when output starts after a quiet spell.
  void mark_write_start(Clock::time_point now) { last_write_ = now; }
  // The HTTP side's reads are timed by their handler, which reads the clock for its whole event.
  void mark_read(Clock::time_point now) { last_read_ = now; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (!ahead_.empty()) {
      std::size_t n = net::buffer_copy(buffers, net::buffer(ahead_));
      ahead_.erase(0, n);
      // Completion handlers never run inside the call that starts the operation.
      net::post(sock_.get_executor(),
                [h = std::forward<Handler>(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
      return;
    }
    sock_.async_read_some(buffers, [this, h = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                              std::size_t n) mutable {
      if (n > 0) last_read_ = Clock::now();
      std::move(h)(ec, n);
    });
  }

  // The HTTP side's read: as async_read_some, but a read that empties the socket makes the
  // next one wait for readiness rather than try first (see drained_read.h). The handler
  // records the time with mark_read.
  template <class Handler>
  void async_read_http(net::mutable_buffer buffer, Handler&& handler) {
    if (!ahead_.empty()) return async_read_some(buffer, std::forward<Handler>(handler));
    sock_.async_read_drained(buffer, std::forward<Handler>(handler));
  }

  // One gathered write of what the socket takes now, never waiting: the bytes written; 0
  // when it takes none or fails (the asynchronous write that follows meets the failure).
  std::size_t write_now(const net::const_buffer* buffers, std::size_t count, Clock::time_point now) {
    constexpr std::size_t kMax = 16;
    iovec iov[kMax];
    if (count > kMax) count = kMax;
    for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // The system call itself, as the drained read's receive (see drained_read.h).
    const long n = ::syscall(SYS_sendmsg, sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return 0;
    last_write_ = now;
    return static_cast<std::size_t>(n);
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    sock_.async_write_some(buffers, [this, h = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                               std::size_t n) mutable {
      if (n > 0) last_write_ = Clock::now();
      std::move(h)(ec, n);
    });
  }

 private:
  DrainSocket sock_;
  std::string ahead_;
  Clock::time_point last_read_ = Clock::now();
  Clock::time_point last_write_ = Clock::now();
};

// What Beast's WebSocket stream holds as its next layer: the connection's Wire, which
// outlives the stream (both belong to the connection, the stream declared after it).
class WireRef {
 public:
  using executor_type = Wire::executor_type;

  explicit WireRef(Wire& w) : wire_(&w) {}

  executor_type get_executor() noexcept { return wire_->get_executor(); }
  // Beast closes the lowest layer on its own time-outs and failures.
  tcp::socket& next_layer() noexcept { return wire_->socket(); }
  Wire& wire() noexcept { return *wire_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    wire_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    wire_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Wire* wire_;
};

// The closing handshake's last step on a WireRef is the plain socket's (found by
// argument-dependent lookup from Beast's close and read operations).
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WireRef& ref, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, ref.next_layer(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, WireRef& ref, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, ref.next_layer(), ec);
}

}  // namespace httpkit
