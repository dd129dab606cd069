// A receive that remembers a drained socket, as nginx does. Asio's own receive, started
// while the peer has sent nothing yet (a keep-alive connection whose reply has just gone),
// first tries the socket and fails, one system call per request, before it waits for the
// reactor. This one tells the reactor, when a read leaves room in the buffer, that the
// socket is exhausted: the next receive then waits for the next readiness edge without
// trying first, and a socket that became readable meanwhile is read at once (the edge
// re-arms the try). One buffer, stream sockets, the reactor of Debian's Boost (epoll).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace httpkit {

// A TCP socket whose implementation the drained read reaches (asio keeps it protected).
class DrainSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit DrainSocket(boost::asio::ip::tcp::socket s) : boost::asio::ip::tcp::socket(std::move(s)) {}

  template <class Handler>
  void async_read_drained(boost::asio::mutable_buffer buffer, Handler&& handler);
};

namespace detail {

namespace ad = boost::asio::detail;

template <class Handler, class IoExecutor>
class DrainedReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedReadOp);

  DrainedReadOp(ad::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& ex)
      : ad::reactor_op(boost::system::error_code(), &DrainedReadOp::do_perform, &DrainedReadOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  // The system call itself, not libc's recv: in a process with threads every libc socket
  // call is a cancellation point and pays for it around the call, and nothing here is
  // ever cancelled. As asio's receive: the end of the stream is `eof`.
  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<DrainedReadOp*>(base);
    for (;;) {
      const long n = ::syscall(SYS_recvfrom, o->socket_, o->buffer_.data(), o->buffer_.size(), 0, nullptr, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
      if (n < 0)
        o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      else if (n == 0)
        o->ec_ = boost::asio::error::eof;
      o->bytes_transferred_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      // A read that filled the buffer may have left more behind; one that left room (or
      // met the end, or an error) emptied the socket.
      return !o->ec_ && o->bytes_transferred_ == o->buffer_.size() ? done : done_and_exhausted;
    }
  }

  // As asio's own receive completes: the handler moved out before the memory goes.
  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<DrainedReadOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail

template <class Handler>
void DrainSocket::async_read_drained(boost::asio::mutable_buffer buffer, Handler&& handler) {
  namespace ad = boost::asio::detail;
  using Executor = boost::asio::ip::tcp::socket::executor_type;
  using Op = detail::DrainedReadOp<std::decay_t<Handler>, Executor>;
  auto& impl = impl_.get_implementation();
  const Executor ex = impl_.get_executor();
  std::decay_t<Handler> h(std::forward<Handler>(handler));
  typename Op::ptr p = {ad::addressof(h), Op::ptr::allocate(h), 0};
  p.p = new (p.v) Op(impl.socket_, buffer, h, ex);
  auto& reactor = boost::asio::use_service<ad::reactor>(boost::asio::query(ex, boost::asio::execution::context));
  if ((impl.state_ & ad::socket_ops::non_blocking) ||
      ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_))
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
  else
    reactor.post_immediate_completion(p.p, false);
  p.v = p.p = 0;
}

}  // namespace httpkit
