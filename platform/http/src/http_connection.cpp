// The connection's byte pump and its HTTP side: reading, request parsing, the ordered
// output queue, replies, raw streams and graceful closing.
#include "manager_impl.h"
#include "text_helpers.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace httpkit {

namespace {

// A request as parsed by Beast, split into the views the interface promises.
class ParsedRequest final : public Request {
 public:
  explicit ParsedRequest(const ParsedMessage& m) : m_(m) {
    std::string_view target(m.target().data(), m.target().size());
    auto q = target.find('?');
    path_ = target.substr(0, q);
    if (q != std::string_view::npos) query_ = target.substr(q + 1);
  }
  std::string_view method() const override {
    auto s = m_.method_string();
    return {s.data(), s.size()};
  }
  std::string_view uri() const override { return path_; }
  std::string_view query() const override { return query_; }
  std::string_view body() const override { return m_.body(); }
  std::optional<std::string_view> header(std::string_view name) const override {
    auto it = m_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == m_.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

 private:
  const ParsedMessage& m_;
  std::string_view path_;
  std::string_view query_;
};

// The status line, the caller's header lines and the length: `out` has append(string_view).
template <class Out>
void put_reply_head(Out& out, int status, std::string_view headers, std::size_t content_length) {
  char number[24];
  auto text = [&number](auto value) {
    return std::string_view(
        number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, value).ptr - number));
  };
  out.append("HTTP/1.1 ");
  out.append(text(status));
  out.append(" ");
  out.append(detail::reason_phrase(status));
  out.append("\r\n");
  out.append(headers);
  out.append("Content-Length: ");
  out.append(text(content_length));
  out.append("\r\n\r\n");
}

}  // namespace

bool Manager::Impl::wants_read(const Conn& conn) const {
  if (conn.dead || conn.reading || conn.phase == Phase::WebSocket) return false;
  // While a request waits for its answer, later requests are only buffered; past a full
  // request's worth the connection stops reading until the answer has gone.
  if (conn.phase == Phase::Http && !conn.draining && (conn.awaiting_reply || !conn.outq.empty()))
    return conn.rbuf.size() < limits.max_head_bytes + limits.max_body_bytes;
  return true;
}

void Manager::Impl::start_read(const ConnPtr& conn) {
  conn->reading = true;
  // The table's own reference stands for the read: a connection stays in the table while a
  // read is outstanding (maybe_finalize waits for it), so no count is taken per read.
  conn->wire.async_read_http(
      net::buffer(conn->scratch),
      [this, self = conn->self](const boost::system::error_code& ec, std::size_t n) { on_read(*self, ec, n); });
}

void Manager::Impl::on_read(const ConnPtr& conn, const boost::system::error_code& ec, std::size_t n) {
  conn->reading = false;
  if (destroying) return;
  struct EventClock {
    explicit EventClock(Impl& i) : impl(i) { impl.event_time = Clock::now(); }
    ~EventClock() { impl.event_time.reset(); }
    Impl& impl;
  } clock(*this);
  if (n > 0) conn->wire.mark_read(*event_time);
  if (conn->dead) {
    maybe_finalize(conn);
    return;
  }
  if (conn->phase == Phase::WebSocket) {
    // The read that was outstanding when the request was upgraded: what it brought are
    // the first frames, for Beast's stream; cancelled, it brought nothing.
    if (ec && ec != net::error::operation_aborted) {
      kill(conn);
      return;
    }
    if (!ec) conn->wire.put_back({conn->scratch.data(), n});
    account(*conn);
    ws_maybe_read(conn);
    return;
  }
  if (ec) {  // the peer's close, a reset or an error: the connection has gone
    kill(conn);
    return;
  }
  if (!conn->draining && conn->phase == Phase::Http) conn->rbuf.append(conn->scratch.data(), n);
  pump(conn);
}

void Manager::Impl::pump(const ConnPtr& conn) {
  const bool was_pumping = conn->pumping;
  conn->pumping = true;
  if (conn->phase == Phase::Http) process_http(conn);
  conn->pumping = was_pumping;
  if (conn->draining || conn->close_after_write) conn->rbuf.clear();
  account(*conn);
  if (over_budget()) shed_slow_readers();
  if (wants_read(*conn)) start_read(conn);
}

// Parses what is buffered and delivers each whole request, one at a time.
void Manager::Impl::process_http(const ConnPtr& conn) {
  while (!conn->dead && !conn->draining && !conn->close_after_write && conn->phase == Phase::Http &&
         !conn->awaiting_reply && conn->outq.empty() && !conn->rbuf.empty()) {
    if (!conn->parser) {
      conn->parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAlloc(&conn->head_arena)));
      conn->parser->header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
      conn->parser->body_limit(limits.max_body_bytes);
      // The head is parsed on its own first, so that its size is known.
      conn->parser->eager(false);
      conn->sent_continue = false;
      conn->head_request = false;
      conn->head_bytes = 0;
      conn->body_declared = 0;
      conn->body_received = 0;
      conn->request_start = now();
    }
    auto& p = *conn->parser;
    const bool had_head = p.is_header_done();
    boost::beast::error_code ec;
    while (!p.is_done() && !conn->rbuf.empty()) {
      const bool in_head = !p.is_header_done();
      std::size_t used = p.put(net::buffer(conn->rbuf.data(), conn->rbuf.size()), ec);
      conn->rbuf.erase(0, used);
      if (in_head) {
        conn->head_bytes += used;
        if (p.is_header_done()) {
          p.eager(true);  // the body as it comes
          if (auto declared = p.content_length()) conn->body_declared = static_cast<std::size_t>(*declared);
        }
      } else {
        conn->body_received += used;
      }
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    // Framing counts as received, not only as held: a body cut into tiny chunks would
    // otherwise cost many times its size on the wire and in parsing.
    if (!ec && conn->body_received > limits.max_body_bytes) return refuse_request(conn, 413);
    if (ec == http::error::header_limit) return refuse_request(conn, 431);
    if (ec == http::error::body_limit) return refuse_request(conn, 413);
    if (ec) return refuse_request(conn, 400);
    if (!p.is_done()) {
      // What waits for the parser is a chunk line or the trailers (the head and body are
      // consumed as they come): bounded like a head, and everything the request holds
      // bounded by the one per-connection limit.
      const std::size_t held = conn->head_bytes + p.get().body().size() + conn->rbuf.size();
      if (conn->rbuf.size() > limits.max_head_bytes || held > limits.max_head_bytes + limits.max_body_bytes)
        return refuse_request(conn, p.is_header_done() ? 413 : 431);
      if (!p.is_header_done()) return;
      if (body_refused(conn)) return;
      // Clients that wait for leave to send a body (curl does past 1 MiB) get it at once.
      if (!had_head && !conn->sent_continue) {
        auto expect = p.get().find(http::field::expect);
        if (expect != p.get().end() &&
            detail::iequals({expect->value().data(), expect->value().size()}, "100-continue")) {
          conn->sent_continue = true;
          OutChunk chunk;
          chunk.owned = "HTTP/1.1 100 Continue\r\n\r\n";
          enqueue(conn, std::move(chunk));
        }
      }
      return;
    }
    deliver_request(conn);
  }
}

// A body that would take the manager past its total is refused before more of it is
// held: a declared length counts in full from the head on.
bool Manager::Impl::body_refused(const ConnPtr& conn) {
  account(*conn);
  if (!over_budget()) return false;
  refuse_request(conn, 503);
  return true;
}

void Manager::Impl::deliver_request(const ConnPtr& conn) {
  auto& msg = conn->parser->get();
  conn->awaiting_reply = true;
  conn->keep_alive = msg.keep_alive();
  conn->head_request = msg.method() == http::verb::head;
  conn->head_end_seen = 0;
  {
    // The message stays in the parser until the event has returned: the request's views
    // point into it, and ws_upgrade reads it.
    ParsedRequest req(msg);
    EventData data;
    data.request = &req;
    const ConnPtr* outer = std::exchange(delivering, &conn);
    emit(conn, Event::HttpMsg, data);
    delivering = outer;
  }
  end_request(*conn);
}

// The request's message goes, and the arena its head was kept in is rewound for the next.
void Manager::Impl::end_request(Conn& conn) {
  conn.parser.reset();
  conn.head_arena.release();
  conn.head_bytes = 0;
  conn.body_declared = 0;
}

void Manager::Impl::refuse_request(const ConnPtr& conn, int status) {
  end_request(*conn);
  conn->keep_alive = false;
  conn->head_request = false;
  write_reply(conn, status, "Connection: close\r\n", 0, {});
}

void Manager::Impl::write_reply(const ConnPtr& conn, int status, std::string_view headers, std::size_t content_length,
                                std::string_view body) {
  if (conn->head_request) body = {};  // the head alone, whatever the body
  conn->awaiting_reply = false;
  conn->head_request = false;
  if (!write_reply_now(conn, status, headers, content_length, body)) {
    OutChunk chunk;
    std::string& out = chunk.owned;
    out.reserve(64 + headers.size() + body.size());
    put_reply_head(out, status, headers, content_length);
    out.append(body);
    enqueue(conn, std::move(chunk));
  }
  if (!conn->keep_alive) close_gracefully(conn);
}

// A reply with nothing queued before it leaves at once in one gathered write of its head
// (put together on the stack) and the caller's body, as a server that writes its reply
// from its request's handler: no copy of the body and nothing on the heap. What the socket
// does not take is queued as usual; false when the reply must be queued whole.
bool Manager::Impl::write_reply_now(const ConnPtr& conn, int status, std::string_view headers,
                                    std::size_t content_length, std::string_view body) {
  constexpr std::size_t kHeadRoom = 1024;
  // Room for the status line and the length beside the caller's header lines.
  constexpr std::size_t kOwnHeadBytes = 128;
  if (!conn->outq.empty() || conn->writing || conn->dead || conn->draining || conn->close_after_write ||
      conn->ws_close_sent || conn->phase != Phase::Http || headers.size() > kHeadRoom - kOwnHeadBytes)
    return false;
  struct StackHead {
    char data[kHeadRoom];
    std::size_t size = 0;
    void append(std::string_view s) {
      std::memcpy(data + size, s.data(), s.size());
      size += s.size();
    }
  } head;
  put_reply_head(head, status, headers, content_length);
  const net::const_buffer bufs[2] = {net::const_buffer(head.data, head.size),
                                     net::const_buffer(body.data(), body.size())};
  const Clock::time_point t = now();
  conn->wire.mark_write_start(t);
  const std::size_t total = head.size + body.size();
  const std::size_t written = conn->wire.write_now(bufs, body.empty() ? 1 : 2, t);
  if (written < total) {
    // The rest waits for the socket, in the queue like any other output.
    OutChunk chunk;
    if (written < head.size) {
      chunk.owned.reserve(total - written);
      chunk.owned.assign(head.data + written, head.size - written).append(body);
    } else {
      chunk.owned.assign(body.substr(written - head.size));
    }
    enqueue(conn, std::move(chunk));
    return true;
  }
  conn->idle_since = t;
  // As write_inline: outside the pump the next request waits for the next poll.
  if (!conn->pumping) written_inline.push_back(conn);
  return true;
}

// False when the connection cannot carry a stream: it is closing, or there is no room
// for one more long-lived connection, which its request then learns from a 503.
bool Manager::Impl::become_stream(const ConnPtr& conn) {
  if (conn->phase != Phase::Http) return true;
  if (conn->close_after_write || conn->draining) return false;
  if (!upgrade_room()) {
    // Not refuse_request: the parser still holds the message the handler reads.
    conn->keep_alive = false;
    write_reply(conn, 503, "Connection: close\r\n", 0, {});
    return false;
  }
  conn->phase = Phase::Stream;
  ++upgraded_conns;
  conn->awaiting_reply = false;
  // The parser is left alone: inside the request's own event it still holds the message
  // that the handler reads on after its first raw bytes. deliver_request lets it go when
  // the event returns, and a stream parses nothing more.
  conn->rbuf.clear();
  // Reading resumes (discarding) so that the peer's close is seen.
  if (wants_read(*conn)) start_read(conn);
  return true;
}

// How many of `len` raw bytes answering a HEAD request may go out: those up to the end of
// the response head.
std::size_t Manager::Impl::head_part(Conn& conn, const char* data, std::size_t len) {
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < len && conn.head_end_seen < 4) {
    if (data[i] == kEnd[conn.head_end_seen])
      ++conn.head_end_seen;
    else
      conn.head_end_seen = data[i] == '\r' ? 1 : 0;
    ++i;
  }
  return i;
}

bool Manager::Impl::within_queue_limit(const ConnPtr& conn, std::size_t more) {
  if (conn->out_bytes + more <= limits.max_ws_queue_bytes) return true;
  kill(conn);  // a peer that does not read must not make us hold its backlog
  return false;
}

void Manager::Impl::enqueue(const ConnPtr& conn, OutChunk chunk) {
  // Nothing follows a close: what was queued before it is the last the peer gets.
  if (conn->dead || conn->draining || conn->close_after_write || conn->ws_close_sent) {
    if (chunk.done) deferred_dones.push_back(std::move(chunk.done));
    return;
  }
  if (conn->outq.empty()) conn->wire.mark_write_start(now());
  conn->out_bytes += chunk.size();
  conn->outq.push_back(std::move(chunk));
  account(*conn);
  start_write(conn);
  if (over_budget()) shed_slow_readers();
}

void Manager::Impl::start_write(const ConnPtr& conn) {
  if (conn->writing || conn->dead || conn->outq.empty()) return;
  switch (conn->outq.front().kind) {
    case OutKind::WsMessage:
      return ws_start_write(conn);
    case OutKind::WsAccept:
      return ws_start_accept(conn);
    case OutKind::Bytes:
      break;
  }
  if (write_inline(conn)) {
    // Outside the pump (a reply handed over by another thread, drained between polls) what
    // follows the write waits for the next poll, as a posted completion would, but without
    // making that poll's first look at the reactor a non-blocking one.
    if (!conn->pumping) written_inline.push_back(conn);
    return;
  }
  constexpr std::size_t kMaxGather = 16;
  std::vector<net::const_buffer> bufs;
  for (const auto& chunk : conn->outq) {
    if (bufs.size() == kMaxGather || chunk.kind != OutKind::Bytes) break;
    bufs.push_back(chunk.buffer());
  }
  conn->chunks_in_write = bufs.size();
  conn->writing = true;
  net::async_write(conn->wire, bufs,
                   [this, conn](const boost::system::error_code& ec, std::size_t) { on_written(conn, ec); });
}

// The replies the socket takes at once leave in one gathered write with nothing left to
// complete: no posted completion and no extra pass of the reactor per request, as a server
// that writes its reply straight away. Inside the connection's pump (a request answered in
// its own event) the pump goes on with the next request itself. True when the
// queue is empty after it; what the socket did not take, or a chunk with an owner to call
// back, is left to the asynchronous write.
bool Manager::Impl::write_inline(const ConnPtr& conn) {
  constexpr std::size_t kMaxGather = 16;
  for (;;) {
    std::array<net::const_buffer, kMaxGather> bufs;
    std::size_t count = 0, total = 0;
    for (const auto& chunk : conn->outq) {
      if (count == kMaxGather || chunk.kind != OutKind::Bytes || chunk.borrowed || chunk.done) break;
      bufs[count++] = chunk.buffer();
      total += chunk.size();
    }
    if (count == 0) return false;
    const std::size_t written = conn->wire.write_now(bufs.data(), count, now());
    for (std::size_t n = written; n > 0;) {
      auto& front = conn->outq.front();
      const std::size_t take = std::min(n, front.owned.size());
      conn->out_bytes -= take;
      n -= take;
      if (take < front.owned.size())
        front.owned.erase(0, take);
      else
        conn->outq.pop_front();
    }
    account(*conn);
    if (written < total) return false;
    if (conn->outq.empty()) {
      if (conn->phase == Phase::Http && !conn->awaiting_reply) conn->idle_since = now();
      return true;
    }
  }
}

void Manager::Impl::on_written(const ConnPtr& conn, const boost::system::error_code& ec) {
  conn->writing = false;
  if (destroying) return;
  if (conn->dead) {
    maybe_finalize(conn);
    return;
  }
  if (ec) {
    kill(conn);
    return;
  }
  for (std::size_t i = 0; i < conn->chunks_in_write; ++i) {
    auto& chunk = conn->outq.front();
    conn->out_bytes -= chunk.size();
    if (chunk.done) deferred_dones.push_back(std::move(chunk.done));
    conn->outq.pop_front();
  }
  conn->chunks_in_write = 0;
  after_output(conn);
}

// Once queued output has gone: the next write, the owners' buffers back, and then what the
// connection does when it has nothing more to write.
void Manager::Impl::after_output(const ConnPtr& conn) {
  account(*conn);
  if (conn->ws_close_sent) {  // the close waited for our write
    run_deferred_dones();
    ws_start_close(conn);
    return;
  }
  start_write(conn);
  // A done callback commonly hands over the next buffer: the queue is consistent by now.
  run_deferred_dones();
  if (conn->dead || !conn->outq.empty() || conn->writing) return;
  if (conn->close_after_write) {
    if (conn->phase == Phase::WebSocket)
      ws_close(conn, websocket::close_code::normal);
    else
      begin_shutdown(conn);
    return;
  }
  if (conn->phase == Phase::Http && !conn->awaiting_reply) conn->idle_since = now();
  pump(conn);  // the answer has gone: the next buffered request may be parsed
}

void Manager::Impl::close_gracefully(const ConnPtr& conn) {
  if (conn->dead || conn->draining || conn->close_after_write) return;
  conn->close_after_write = true;
  if (!conn->outq.empty() || conn->writing) return;
  if (conn->phase == Phase::WebSocket)
    ws_close(conn, websocket::close_code::normal);
  else
    begin_shutdown(conn);
}

void Manager::Impl::begin_shutdown(const ConnPtr& conn) {
  if (conn->dead || conn->draining) return;
  conn->draining = true;
  conn->rbuf.clear();
  account(*conn);
  boost::system::error_code ec;
  conn->wire.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    kill(conn);
    return;
  }
  // Reading until the peer closes keeps the kernel from resetting the connection over
  // unread input before the peer has read our last bytes; the wait is bounded.
  conn->linger.expires_after(limits.linger_timeout);
  conn->linger.async_wait([this, conn](const boost::system::error_code& wec) {
    if (!wec && !destroying) kill(conn);
  });
  if (wants_read(*conn)) start_read(conn);
}

// --- public calls of the HTTP side ---

void Manager::reply(ConnId c, int status, std::string_view headers, std::string_view body) {
  // The table's own reference, not a copy: replying never takes a connection out of the
  // table (a connection that goes is erased from a posted handler).
  const ConnPtr& conn = impl_->find_ref(c);
  if (!conn || conn->dead || conn->phase == Phase::WebSocket) return;
  impl_->write_reply(conn, status, headers, body.size(), body);
}

bool Manager::write_raw(ConnId c, std::string_view bytes) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || !impl_->become_stream(conn)) return false;
  const bool head = conn->head_request;
  if (head) bytes = bytes.substr(0, impl_->head_part(*conn, bytes.data(), bytes.size()));
  if (!impl_->within_queue_limit(conn, bytes.size())) return false;
  if (!bytes.empty()) {
    OutChunk chunk;
    chunk.owned.assign(bytes);
    impl_->enqueue(conn, std::move(chunk));
  }
  if (head && conn->head_end_seen == 4) impl_->close_gracefully(conn);
  return true;
}

void Manager::write_raw_borrowed(ConnId c, const void* data, std::size_t len, WriteDone done) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || !impl_->within_queue_limit(conn, len) || !impl_->become_stream(conn)) {
    if (done) impl_->deferred_dones.push_back(std::move(done));
    return;
  }
  const bool head = conn->head_request;
  if (head) len = impl_->head_part(*conn, static_cast<const char*>(data), len);
  OutChunk chunk;
  chunk.borrowed = static_cast<const char*>(data);
  chunk.borrowed_len = len;
  chunk.done = std::move(done);
  impl_->enqueue(conn, std::move(chunk));
  if (head && conn->head_end_seen == 4) impl_->close_gracefully(conn);
}

}  // namespace httpkit
