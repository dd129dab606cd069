// An accept that makes the connection's socket non-blocking and close-on-exec in the same
// call, as nginx does with accept4. Asio's own accept takes the socket with a plain accept,
// and its first asynchronous operation then sets it non-blocking with a system call of its
// own; the socket is never close-on-exec, so a program the process starts would inherit
// every connection. The reactor of Debian's Boost (epoll).
#pragma once

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace httpkit {

namespace detail {

// A socket that takes over a descriptor accept4 made non-blocking: Asio is told so, and
// does not set it again.
class ReadySocket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::socket;
  void known_non_blocking() {
    impl_.get_implementation().state_ |= boost::asio::detail::socket_ops::internal_non_blocking;
  }
};

}  // namespace detail

// Takes one waiting connection from a non-blocking listener into `out`, registered with the
// reactor: true when one was taken; false with `ec` clear when none is waiting, or with the
// listener's failure.
inline bool accept_ready(boost::asio::ip::tcp::acceptor& listener, const boost::asio::ip::tcp& protocol,
                         boost::asio::ip::tcp::socket& out, boost::system::error_code& ec) {
  ec.clear();
  for (;;) {
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection its peer gave up before it was taken costs the others nothing.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return false;
    }
    detail::ReadySocket s(listener.get_executor());
    boost::system::error_code assign_ec;
    s.assign(protocol, fd, assign_ec);
    if (assign_ec) {  // the reactor refused it: the peer sees the close
      ::close(fd);
      continue;
    }
    s.known_non_blocking();
    out = std::move(static_cast<boost::asio::ip::tcp::socket&>(s));
    return true;
  }
}

}  // namespace httpkit
