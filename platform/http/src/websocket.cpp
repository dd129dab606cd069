// WebSocket on a kit connection, on Beast's WebSocket stream: Beast answers the
// handshake, reads and checks frames (masking, fragments, control frames, UTF-8 of text,
// close codes, the message limit) and frames what we send. The kit keeps what Beast's
// stream does not: the ordered output queue with its limit and borrowed buffers, the
// read loop on the polling thread, and the manager's memory total.
#include "manager_impl.h"
#include "text_helpers.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace httpkit {

namespace {

// Without a limit of its own a receiving buffer stays as large as the largest message.
constexpr std::size_t kKeptMessageCapacity = 64 * 1024;

// The first token of a comma-separated header value, without surrounding blanks.
std::string_view first_token(std::string_view v) {
  v = v.substr(0, v.find(','));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool has_token(const ParsedMessage& m, http::field f, const char* token) {
  auto it = m.find(f);
  return it != m.end() && http::token_list{it->value()}.exists(token);
}

// What Beast's accept would refuse with an error answer of its own (RFC 6455 4.2.1),
// refused here first so that a refusal writes nothing and the caller answers instead.
bool is_valid_upgrade(const ParsedMessage& m) {
  if (m.version() != 11 || m.method() != http::verb::get) return false;
  if (m.find(http::field::host) == m.end()) return false;
  if (!has_token(m, http::field::connection, "upgrade")) return false;
  if (!has_token(m, http::field::upgrade, "websocket")) return false;
  auto key = m.find(http::field::sec_websocket_key);
  if (key == m.end() || key->value().empty() || key->value().size() > 24) return false;
  auto version = m.find(http::field::sec_websocket_version);
  return version != m.end() && version->value() == "13";
}

}  // namespace

// The handshake answer leaves once what was queued before it has gone. A read the HTTP
// side still has outstanding is cancelled first (nothing else is in flight then), so that
// from now on only Beast's stream reads the socket.
void Manager::Impl::ws_start_accept(const ConnPtr& conn) {
  if (conn->reading) {
    boost::system::error_code ignored;
    conn->wire.socket().cancel(ignored);
  }
  conn->writing = true;
  const auto& upgrade = *conn->outq.front().upgrade;
  conn->ws->async_accept(upgrade, [this, conn](const boost::system::error_code& ec) {
    conn->writing = false;
    if (destroying) return;
    if (conn->dead) return maybe_finalize(conn);
    if (ec) return kill(conn);
    conn->outq.pop_front();
    conn->ws_open = true;
    ws_maybe_read(conn);
    after_output(conn);
  });
}

void Manager::Impl::ws_start_write(const ConnPtr& conn) {
  const OutChunk& chunk = conn->outq.front();
  conn->writing = true;
  conn->ws->text(chunk.op == WsOpcode::Text);
  auto written = [this, conn](const boost::system::error_code& ec, std::size_t) {
    conn->writing = false;
    if (destroying) return;
    if (conn->dead) return maybe_finalize(conn);
    if (ec) return kill(conn);
    auto& done = conn->outq.front();
    conn->out_bytes -= done.size();
    if (done.done) deferred_dones.push_back(std::move(done.done));
    conn->outq.pop_front();
    after_output(conn);
  };
  // Beast frames the pieces as one message and Asio writes them with gathered sends,
  // continuing a partial one from the byte where it stopped.
  if (!chunk.pieces.empty()) {
    conn->ws->async_write(chunk.pieces, std::move(written));
  } else {
    conn->ws->async_write(chunk.buffer(), std::move(written));
  }
}

// One read of Beast's stream at a time, into the connection's scratch; the pieces of a
// message are joined in ws_msg, so that the memory total sees them as they come.
void Manager::Impl::ws_maybe_read(const ConnPtr& conn) {
  if (conn->dead || !conn->ws_open || conn->ws_reading || conn->reading || conn->ws_close_sent) return;
  conn->ws_reading = true;
  conn->ws->async_read_some(net::buffer(conn->scratch), [this, conn](const boost::system::error_code& ec,
                                                                     std::size_t n) { ws_on_read(conn, ec, n); });
}

void Manager::Impl::ws_on_read(const ConnPtr& conn, const boost::system::error_code& ec, std::size_t n) {
  conn->ws_reading = false;
  if (destroying) return;
  if (conn->dead) return maybe_finalize(conn);
  if (ec) {
    // The peer closed (Beast has answered its close frame), broke the protocol or sent
    // too much (Beast has sent the close frame with the code that says so), or the
    // socket failed: in every case the connection is over.
    kill(conn);
    return;
  }
  conn->ws_msg.append(conn->scratch.data(), n);
  account(*conn);
  if (!conn->ws->is_message_done()) {
    if (over_budget()) {
      std::string().swap(conn->ws_msg);  // never delivered
      ws_close(conn, websocket::close_code::try_again_later);
      return;
    }
    ws_maybe_read(conn);
    return;
  }
  {
    WsMessage m{conn->ws->got_text() ? WsOpcode::Text : WsOpcode::Binary, conn->ws_msg};
    EventData data;
    data.ws = &m;
    emit(conn, Event::WsMsg, data);
  }
  conn->ws_msg.clear();
  if (conn->ws_msg.capacity() > kKeptMessageCapacity) std::string().swap(conn->ws_msg);
  account(*conn);
  ws_maybe_read(conn);
}

// Decides the close with `code`: what is still queued and not being written is dropped
// (a normal close comes only once the queue is empty), and Beast's closing handshake
// starts as soon as no write of ours is in flight.
//
// Beast 1.74 lets a close run beside a read, but the two wait for each other for good when
// the read fails the connection on a frame it already holds while the close waits for the
// read side (each holds one of the stream's two locks and wants the other). So no read of
// ours starts once the close is decided (Beast's close reads on its own), and the close
// never starts while our write holds the write lock: the read then always finishes first.
// What remains of that race (the peer's bad frame crossing our close frame) ends at the
// closing time limit, and ws_abandon frees what Beast then still holds.
void Manager::Impl::ws_close(const ConnPtr& conn, websocket::close_code code) {
  if (conn->dead || conn->ws_close_sent) return;
  conn->ws_close_sent = true;
  conn->ws_close_code = code;
  ws_drop_queue(conn);
  if (!conn->ws_open && !conn->writing) {
    kill(conn);  // no handshake answer has gone: nothing to close politely
    return;
  }
  ws_start_close(conn);
}

void Manager::Impl::ws_start_close(const ConnPtr& conn) {
  if (conn->dead || !conn->ws_close_sent || conn->ws_closing || conn->writing) return;
  if (!conn->ws_open) {
    kill(conn);
    return;
  }
  conn->ws_closing = true;
  conn->ws->async_close(conn->ws_close_code, [this, conn](const boost::system::error_code&) {
    conn->ws_closing = false;
    if (destroying) return;
    if (conn->dead) return maybe_finalize(conn);
    kill(conn);  // the handshake is over (or failed): Beast has torn the socket down
  });
}

void Manager::Impl::ws_drop_queue(const ConnPtr& conn) {
  // The chunk being written stays until its write ends.
  std::size_t keep = conn->writing ? 1 : 0;
  while (conn->outq.size() > keep) {
    auto& chunk = conn->outq.back();
    conn->out_bytes -= chunk.size();
    if (chunk.done) deferred_dones.push_back(std::move(chunk.done));
    conn->outq.pop_back();
  }
  account(*conn);
}

// A dead WebSocket whose Beast operations have not all ended a while after its socket
// closed is stuck in the race described at ws_close: the stream goes, and with it the
// operations it holds (their handlers are destroyed without running).
void Manager::Impl::ws_abandon(Conn& conn) {
  conn.ws.reset();
  conn.ws_reading = false;
  conn.ws_closing = false;
  conn.writing = false;  // a write waiting for Beast's lock never reached the socket
}

bool Manager::ws_upgrade(ConnId c, const Request&) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase != Phase::Http || !conn->awaiting_reply || !conn->parser ||
      !conn->parser->is_done())
    return false;
  const auto& msg = conn->parser->get();
  if (!is_valid_upgrade(msg) || !impl_->upgrade_room()) return false;

  std::string protocol;
  if (auto it = msg.find(http::field::sec_websocket_protocol); it != msg.end())
    protocol = std::string(first_token({it->value().data(), it->value().size()}));
  OutChunk accept;
  accept.kind = OutKind::WsAccept;
  // Beast's handshake takes a request with the standard allocator: the head is copied out
  // of the connection's arena, which the next request reuses.
  auto upgrade = std::make_shared<http::request<http::empty_body>>();
  upgrade->method_string(msg.method_string());
  upgrade->target(msg.target());
  upgrade->version(msg.version());
  for (const auto& f : msg) upgrade->insert(f.name_string(), f.value());
  accept.upgrade = std::move(upgrade);

  conn->ws.emplace(conn->wire);
  WsStream& ws = *conn->ws;
  ws.auto_fragment(false);  // one frame per message, written from the caller's bytes
  ws.read_message_max(impl_->limits.max_ws_message_bytes);
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
  }));
  conn->phase = Phase::WebSocket;
  ++impl_->upgraded_conns;
  conn->awaiting_reply = false;
  conn->head_request = false;
  // Frames the client sent behind its request are Beast's to read.
  conn->wire.put_back(conn->rbuf);
  conn->rbuf.clear();
  impl_->enqueue(conn, std::move(accept));
  return true;
}

// The open WebSocket a message of `len` bytes may still be queued on, or null.
ConnPtr Manager::Impl::ws_target(ConnId c, std::size_t len) {
  auto conn = find(c);
  if (!conn || conn->dead || conn->phase != Phase::WebSocket || conn->ws_close_sent || conn->close_after_write ||
      !within_queue_limit(conn, len))
    return nullptr;
  return conn;
}

void Manager::ws_send(ConnId c, WsOpcode op, std::string_view data) {
  auto conn = impl_->ws_target(c, data.size());
  if (!conn) return;
  OutChunk chunk;
  chunk.kind = OutKind::WsMessage;
  chunk.op = op;
  chunk.owned.assign(data);
  impl_->enqueue(conn, std::move(chunk));
}

void Manager::ws_send_borrowed(ConnId c, WsOpcode op, const void* data, std::size_t len, WriteDone done) {
  auto conn = impl_->ws_target(c, len);
  if (!conn) {
    if (done) impl_->deferred_dones.push_back(std::move(done));
    return;
  }
  OutChunk chunk;
  chunk.kind = OutKind::WsMessage;
  chunk.op = op;
  chunk.borrowed = static_cast<const char*>(data);
  chunk.borrowed_len = len;
  chunk.done = std::move(done);
  impl_->enqueue(conn, std::move(chunk));
}

void Manager::ws_send_gathered(ConnId c, WsOpcode op, const std::vector<Piece>& pieces, WriteDone done) {
  std::size_t len = 0;
  for (const Piece& p : pieces) len += p.size;
  auto conn = impl_->ws_target(c, len);
  if (!conn) {
    if (done) impl_->deferred_dones.push_back(std::move(done));
    return;
  }
  OutChunk chunk;
  chunk.kind = OutKind::WsMessage;
  chunk.op = op;
  chunk.pieces.reserve(pieces.size());
  for (const Piece& p : pieces)
    if (p.size > 0) chunk.pieces.emplace_back(p.data, p.size);
  chunk.pieces_len = len;
  chunk.done = std::move(done);
  if (chunk.pieces.empty()) chunk.borrowed = "";  // an empty message
  impl_->enqueue(conn, std::move(chunk));
}

}  // namespace httpkit
