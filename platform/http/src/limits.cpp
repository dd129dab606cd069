// Bounded memory and time: what each connection holds and the manager's total, load
// shedding past the total, room at the connection limit, and the time limits of slow or
// idle peers (checked by one periodic sweep rather than a timer per connection).
#include "manager_impl.h"

#include <algorithm>

namespace httpkit {

std::size_t Manager::Impl::held_bytes(const Conn& conn) const {
  if (conn.dead) return 0;  // released as its last operations end
  std::size_t held = conn.rbuf.size() + conn.wire.ahead_size() + conn.out_bytes + conn.ws_msg.size();
  if (conn.parser) {
    // A declared body is held in full from its head on (Beast reserves it then).
    held += conn.head_bytes + std::max(conn.parser->get().body().size(), conn.body_declared);
  }
  return held;
}

void Manager::Impl::account(Conn& conn) {
  const std::size_t now = held_bytes(conn);
  total_bytes = total_bytes - conn.accounted + now;
  conn.accounted = now;
}

// Past the total, the connections whose output has waited longest for their readers go
// first, until the rest fits. Input is not shed here: bodies past the total are refused
// as they arrive.
void Manager::Impl::shed_slow_readers() {
  while (over_budget()) {
    ConnPtr slowest;
    for (const auto& [id, conn] : conns) {
      if (conn->dead || conn->outq.empty()) continue;
      if (!slowest || conn->wire.last_write() < slowest->wire.last_write()) slowest = conn;
    }
    if (!slowest) return;
    kill(slowest);
  }
}

// At the connection limit: a connection that is only waiting for its peer's close goes
// first, then the HTTP connection idle longest, with nothing in the application's hands
// and nothing to write. A head or body still arriving does not protect a connection: slow
// senders would otherwise hold every place.
bool Manager::Impl::evict_idle_longest() {
  ConnPtr oldest;
  for (const auto& [id, conn] : conns) {
    const Conn& c = *conn;
    if (c.dead) continue;
    if (c.draining && c.phase != Phase::WebSocket) {
      oldest = conn;
      break;
    }
    if (c.phase != Phase::Http || c.awaiting_reply || !c.outq.empty() || c.writing || c.close_after_write) continue;
    if (!oldest || c.idle_since < oldest->idle_since) oldest = conn;
  }
  if (!oldest) return false;
  kill(oldest);
  return true;
}

void Manager::Impl::start_sweep() {
  // Often enough for the shortest limit to hold within a quarter of itself.
  auto period = std::min({limits.head_timeout, limits.body_timeout, limits.keepalive_timeout, limits.send_timeout,
                          limits.linger_timeout}) /
                4;
  period = std::clamp(period, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  sweep_timer.expires_after(period);
  sweep_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || destroying) return;
    sweep();
    start_sweep();
  });
}

void Manager::Impl::sweep() {
  const auto now = Clock::now();
  std::vector<ConnPtr> expired, idle;
  for (const auto& [id, conn] : conns) {
    Conn& c = *conn;
    if (c.dead || c.finalized) continue;
    account(c);  // keeps the total honest should a change have gone uncounted
    // Output that does not move, whatever the connection carries.
    if ((!c.outq.empty() || c.writing) && now - c.wire.last_write() > limits.send_timeout) {
      expired.push_back(conn);
      continue;
    }
    switch (c.phase) {
      case Phase::Http:
        if (c.draining || c.awaiting_reply || !c.outq.empty() || c.close_after_write) break;
        if (c.parser && !c.parser->is_header_done()) {
          if (now - c.request_start > limits.head_timeout) expired.push_back(conn);
        } else if (c.parser) {
          if (now - c.wire.last_read() > limits.body_timeout) expired.push_back(conn);
        } else if (now - c.idle_since > limits.keepalive_timeout) {
          idle.push_back(conn);
        }
        break;
      case Phase::Stream:
        break;  // lives while its owner streams; a stalled reader meets the send limit
      case Phase::WebSocket:
        // Beast's closing handshake and teardown wait for the peer without a limit of
        // their own.
        if (c.ws_close_sent || (c.ws_open && c.ws && !c.ws->is_open())) {
          if (!c.ws_closing_since)
            c.ws_closing_since = now;
          else if (now - *c.ws_closing_since > limits.linger_timeout)
            expired.push_back(conn);
        }
        break;
    }
  }
  for (auto& conn : expired) kill(conn);
  for (auto& conn : idle) close_gracefully(conn);
  if (over_budget()) shed_slow_readers();
}

}  // namespace httpkit
