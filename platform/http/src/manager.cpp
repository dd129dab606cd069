// The manager: listeners, the connection table, polling and the public calls that only
// look a connection up and hand over to its protocol.
#include "manager_impl.h"
#include "text_helpers.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace httpkit {

namespace {

// Descriptors beyond the connections: listeners, log files, the gateway's own sockets
// (a platform connection per session, a media channel per play, download files).
constexpr rlim_t kSpareDescriptors = 1024;

// A process starts with a soft limit of 1024 descriptors on Debian, below what
// max_connections needs; raised up to the hard limit so that the connection limit, not
// EMFILE, decides who gets in.
void raise_descriptor_limit(std::size_t connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  rlim_t want = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

Manager::Impl::Impl(Limits l) : work(ioc.get_executor()), limits(l) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;
  if (!wake_watch.open(fd)) {
    ::close(fd);
    return;
  }
  wake_fd = fd;
  arm_wake();
}

void Manager::Impl::arm_wake() { wake_watch.arm(&Impl::on_wake, this); }

void Manager::Impl::on_wake(void* target, const boost::system::error_code& ec) {
  if (ec) return;
  auto* impl = static_cast<Impl*>(target);
  // Armed again before the flag clears: the next wake() writes only after that, so its
  // edge always finds a wait armed.
  impl->arm_wake();
  impl->wake_pending.store(false);
  // Ends the poll without ioc.stop(), whose interrupt of the reactor would be left over
  // to end the next poll at once.
  impl->woken = true;
}

Manager::Impl::~Impl() {
  // Connections still open get no Close event, but every borrowed buffer goes back to its
  // owner exactly once; the aborted handlers then run only to release their references.
  // Marked dead first: a done callback that hands over its next buffer gets it back
  // through deferred_dones instead of queueing on a socket that will never write.
  destroying = true;
  std::vector<WriteDone> dones;
  for (auto& [id, conn] : conns) {
    boost::system::error_code ec;
    conn->dead = true;
    conn->wire.socket().close(ec);
    conn->linger.cancel();
    for (auto& chunk : conn->outq)
      if (chunk.done) dones.push_back(std::move(chunk.done));
    conn->outq.clear();
  }
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    l->retry.cancel();
  }
  sweep_timer.cancel();
  wake_watch.close();  // its wait ends aborted in the poll below
  if (wake_fd >= 0) ::close(wake_fd);
  for (auto& d : dones) d();
  run_deferred_dones();
  work.reset();
  ioc.restart();
  ioc.poll();
  written_inline.clear();
  conns.clear();
  listeners.clear();
}

ConnPtr Manager::Impl::find(ConnId c) const { return find_ref(c); }

const ConnPtr& Manager::Impl::find_ref(ConnId c) const {
  static const ConnPtr none;
  if (delivering && (*delivering)->id == c) return *delivering;
  auto it = conns.find(c);
  if (it == conns.end() || it->second->finalized) return none;
  return it->second;
}

void Manager::Impl::emit(const ConnPtr& conn, Event ev, const EventData& data) {
  if (destroying || !conn->handler || !*conn->handler) return;
  (*conn->handler)(conn->id, ev, data);
}

void Manager::Impl::run_deferred_dones() {
  while (!deferred_dones.empty()) {
    std::vector<WriteDone> batch;
    batch.swap(deferred_dones);
    for (auto& d : batch) d();
  }
}

void Manager::Impl::finish_inline_writes() {
  std::vector<ConnPtr> conns;
  conns.swap(written_inline);
  for (auto& conn : conns)
    if (!destroying && !conn->dead && !conn->writing) after_output(conn);
}

// Waits for the listener's next readiness edge; the connections waiting then are taken
// by take_connections, each with its one accept4.
void Manager::Impl::accept_next(Listener& l) {
  l.acceptor.async_wait(tcp::acceptor::wait_read, [this, &l](const boost::system::error_code& ec) {
    if (destroying || ec == net::error::operation_aborted) return;
    take_connections(l);
  });
}

void Manager::Impl::take_connections(Listener& l) {
  // A burst of connections is taken a few at a time, between the other work that is ready.
  constexpr int kPerTurn = 16;
  for (int taken = 0; taken < kPerTurn;) {
    boost::system::error_code ec;
    tcp::socket s(ioc);
    if (accept_ready(l.acceptor, l.protocol, s, ec)) {
      on_accepted(l, std::move(s));
      ++taken;
      continue;
    }
    if (!ec) {  // none left: the next edge brings the next one
      accept_next(l);
      return;
    }
    // Out of descriptors: an idle connection makes room, as at the connection limit.
    if (out_of_descriptors(ec) && evict_idle_longest()) continue;
    // Otherwise try again shortly rather than spin. The connection that failed is still
    // waiting, and its edge has been seen: the retry takes it without waiting for another.
    l.retry.expires_after(std::chrono::milliseconds(10));
    l.retry.async_wait([this, &l](const boost::system::error_code& wec) {
      if (!wec && !destroying) take_connections(l);
    });
    return;
  }
  net::post(ioc, [this, &l] {
    if (!destroying) take_connections(l);
  });
}

void Manager::Impl::on_accepted(Listener& l, tcp::socket s) {
  if (open_conns >= limits.max_connections && !evict_idle_longest()) {
    boost::system::error_code ignored;
    s.close(ignored);
    return;
  }
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);  // replies and media leave at once
  auto conn = std::make_shared<Conn>(++last_id, std::move(s), l.handler);
  const ConnPtr& entry = conns.emplace(conn->id, std::move(conn)).first->second;
  entry->self = &entry;
  ++open_conns;
  start_read(entry);
}

void Manager::Impl::kill(const ConnPtr& conn) {
  if (conn->dead) return;
  conn->dead = true;
  --open_conns;
  if (conn->phase != Phase::Http) --upgraded_conns;
  boost::system::error_code ec;
  conn->wire.socket().close(ec);
  conn->linger.cancel();
  account(*conn);  // what it holds is released as its operations end
  // Finalising later keeps the Close event out of whatever call led here.
  net::post(ioc, [this, conn] { maybe_finalize(conn); });
}

void Manager::Impl::maybe_finalize(const ConnPtr& conn) {
  if (destroying || conn->finalized) return;
  // Borrowed buffers may still be in the hands of a write until its handler has run.
  if (conn->reading || conn->writing || conn->ws_reading || conn->ws_closing) {
    // Operations on a closed socket end within a few rounds; Beast's may wait for each
    // other for good (see ws_close).
    constexpr int kRounds = 64;
    if (!conn->dead || !conn->ws || conn->reading) return;
    if (++conn->finalize_tries < kRounds) {
      net::post(ioc, [this, conn] { maybe_finalize(conn); });
      return;
    }
    ws_abandon(*conn);
  }
  // `conn` may be the table's own entry (a read's completion refers to it), which the
  // erase below destroys.
  const ConnPtr keep = conn;
  keep->finalized = true;
  keep->self = nullptr;
  std::vector<WriteDone> dones;
  for (auto& chunk : keep->outq)
    if (chunk.done) dones.push_back(std::move(chunk.done));
  keep->outq.clear();
  keep->out_bytes = 0;
  conns.erase(keep->id);
  for (auto& d : dones) d();
  emit(keep, Event::Close, EventData{});
}

// --- public interface ---

Manager::Manager(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
Manager::~Manager() = default;

bool Manager::listen(std::string_view url, EventHandler handler) {
  auto where = detail::parse_listen_url(url);
  if (!where) return false;
  boost::system::error_code ec;
  auto address = net::ip::make_address(where->host, ec);
  if (ec) return false;
  auto l = std::make_unique<Listener>(impl_->ioc);
  tcp::endpoint ep(address, where->port);
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) l->acceptor.non_blocking(true, ec);
  if (ec) return false;
  l->protocol = ep.protocol();
  auto bound = l->acceptor.local_endpoint(ec);
  if (ec) return false;
  raise_descriptor_limit(impl_->limits.max_connections);
  l->handler = std::make_shared<const EventHandler>(std::move(handler));
  impl_->port = bound.port();
  impl_->accept_next(*l);
  if (impl_->listeners.empty()) impl_->start_sweep();
  impl_->listeners.push_back(std::move(l));
  return true;
}

int Manager::local_port() const { return impl_->port; }

void Manager::poll(int timeout_ms) {
  impl_->run_deferred_dones();
  impl_->finish_inline_writes();
  impl_->ioc.restart();
  impl_->woken = false;
  int ms = timeout_ms < 0 ? 0 : timeout_ms;
  if (impl_->wake_fd >= 0) {
    impl_->polling.store(true);
    // A wake given while the owner was busy outside the poll wrote nothing: this poll
    // only runs what is ready.
    if (impl_->wake_pending.exchange(false)) ms = 0;
  }
  if (ms == 0) {
    impl_->ioc.poll();
  } else {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // One handler at a time, so that a wake ends the poll right after its handler.
    while (!impl_->woken && impl_->ioc.run_one_until(until) != 0) {
    }
  }
  impl_->polling.store(false);
}

void Manager::wake() {
  if (impl_->wake_pending.exchange(true)) return;
  if (impl_->wake_fd >= 0) {
    // Outside a poll the owner sees the flag when it next polls: no write, no wake-up.
    if (!impl_->polling.load()) return;
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, which 2^64 wakes never reach.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
    return;
  }
  // Posted rather than a bare stop(): a stop between two polls would be undone by the
  // next poll's restart(), while a posted handler waits for that poll and ends it.
  net::post(impl_->ioc, [impl = impl_.get()] {
    impl->wake_pending.store(false);
    impl->ioc.stop();
  });
}

bool Manager::is_open(ConnId c) const {
  auto conn = impl_->find(c);
  return conn && !conn->dead;
}

bool Manager::write_in_flight(ConnId c) const {
  auto conn = impl_->find(c);
  return conn && !conn->dead && !conn->outq.empty();
}

void Manager::set_label(ConnId c, std::string_view label) {
  if (auto conn = impl_->find(c)) conn->label = std::string(label.substr(0, 50));
}

std::string Manager::label(ConnId c) const {
  auto conn = impl_->find(c);
  return conn ? conn->label : std::string();
}

void Manager::for_each_connection(const std::function<void(ConnId)>& fn) const {
  // A snapshot, so that `fn` may use any call of the manager.
  std::vector<ConnId> ids;
  ids.reserve(impl_->conns.size());
  for (const auto& [id, conn] : impl_->conns)
    if (!conn->finalized && !conn->dead) ids.push_back(id);
  for (ConnId id : ids)
    if (is_open(id)) fn(id);
}

void Manager::close(ConnId c) {
  if (auto conn = impl_->find(c)) impl_->close_gracefully(conn);
}

}  // namespace httpkit
