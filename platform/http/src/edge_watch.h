// A wake-up eventfd watched for its edges alone. The reactor watches every descriptor
// edge-triggered, and an eventfd makes an edge on each write, so the counter never needs
// reading: a wait here completes on the next edge without a system call of its own, where
// a read (as Asio's descriptor would do it) costs one read per wake and, armed again at
// once, one more that meets EAGAIN. An edge that comes while no wait is armed is kept by
// the reactor and completes the next wait at once. The counter only grows by the writes,
// at most one a poll, and never reaches its limit. The reactor of Debian's Boost (epoll).
#pragma once

// The context first: the reactor's inline parts need the scheduler it declares.
#include <boost/asio/io_context.hpp>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

namespace httpkit {

class EdgeWatch {
 public:
  // Runs on the polling thread: ec is operation_aborted once the watch has been closed.
  using Callback = void (*)(void* target, const boost::system::error_code& ec);

  explicit EdgeWatch(boost::asio::io_context& ioc)
      : reactor_(boost::asio::use_service<Reactor>(static_cast<boost::asio::execution_context&>(ioc))) {}
  ~EdgeWatch() { close(); }
  EdgeWatch(const EdgeWatch&) = delete;
  EdgeWatch& operator=(const EdgeWatch&) = delete;

  // Registers `fd` (which stays the caller's to close, after close()); false when the
  // reactor refuses it.
  bool open(int fd) {
    if (reactor_.register_descriptor(fd, data_) != 0) {
      reactor_.cleanup_descriptor_data(data_);
      return false;
    }
    fd_ = fd;
    return true;
  }

  // One wait for the next edge; `fn(target, ec)` runs once when it comes. The first wait
  // after open() only waits; later ones complete at once for an edge that came meanwhile.
  void arm(Callback fn, void* target) {
    auto* op = new Op(fn, target);
    reactor_.start_op(Reactor::read_op, fd_, data_, op, false, armed_);
    armed_ = true;
  }

  // A wait still armed completes with operation_aborted in the context's next run.
  void close() {
    if (fd_ < 0) return;
    reactor_.deregister_descriptor(fd_, data_, false);
    reactor_.cleanup_descriptor_data(data_);
    fd_ = -1;
  }

 private:
  using Reactor = boost::asio::detail::reactor;

  class Op : public boost::asio::detail::reactor_op {
   public:
    Op(Callback fn, void* target)
        : boost::asio::detail::reactor_op(boost::system::error_code(), &Op::do_perform, &Op::do_complete),
          fn_(fn),
          target_(target) {}

   private:
    // Nothing to take from the descriptor: the edge is the whole message. "Exhausted" makes
    // the reactor wait for the next edge before it tries a new wait again.
    static status do_perform(boost::asio::detail::reactor_op*) { return done_and_exhausted; }
    // `owner` is null when the context is being destroyed: the op is only freed then.
    static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                            std::size_t) {
      auto* op = static_cast<Op*>(base);
      const Callback fn = op->fn_;
      void* const target = op->target_;
      const boost::system::error_code ec = op->ec_;
      delete op;
      if (owner) fn(target, ec);
    }

    Callback fn_;
    void* target_;
  };

  Reactor& reactor_;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_ = -1;
  bool armed_ = false;
};

}  // namespace httpkit
