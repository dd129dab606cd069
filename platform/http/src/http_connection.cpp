// The connection's byte pump and its HTTP side: reading, request parsing, the ordered
// output queue, replies, raw streams and graceful closing.
#include "manager_impl.h"
#include "text_helpers.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>

namespace httpkit {

namespace {

// How long a closing connection waits for the peer to close its side; reading until then
// keeps the kernel from resetting the connection over unread input before the peer has
// read our last bytes.
constexpr std::chrono::seconds kLingerTime{2};

// A request as parsed by Beast, split into the views the interface promises.
class ParsedRequest final : public Request {
 public:
  explicit ParsedRequest(const http::request<http::string_body>& m) : m_(m) {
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
  const http::request<http::string_body>& m_;
  std::string_view path_;
  std::string_view query_;
};

}  // namespace

bool Manager::Impl::wants_read(const Conn& conn) const {
  if (conn.dead || conn.reading) return false;
  // While a request waits for its answer, later requests are only buffered; past a full
  // request's worth the connection stops reading until the answer has gone.
  if (conn.phase == Phase::Http && !conn.draining &&
      (conn.awaiting_reply || !conn.outq.empty()))
    return conn.rbuf.size() < limits.max_head_bytes + limits.max_body_bytes;
  return true;
}

void Manager::Impl::start_read(const ConnPtr& conn) {
  conn->reading = true;
  conn->sock.async_read_some(
      net::buffer(conn->scratch),
      [this, conn](const boost::system::error_code& ec, std::size_t n) { on_read(conn, ec, n); });
}

void Manager::Impl::on_read(const ConnPtr& conn, const boost::system::error_code& ec,
                            std::size_t n) {
  conn->reading = false;
  if (destroying) return;
  if (conn->dead) {
    maybe_finalize(conn);
    return;
  }
  if (ec) {  // the peer's close, a reset or an error: the connection has gone
    kill(conn);
    return;
  }
  if (!conn->draining) conn->rbuf.append(conn->scratch.data(), n);
  pump(conn);
}

void Manager::Impl::pump(const ConnPtr& conn) {
  process(conn);
  if (wants_read(*conn)) start_read(conn);
}

void Manager::Impl::process(const ConnPtr& conn) {
  if (conn->processing) return;
  conn->processing = true;
  bool progress = true;
  while (progress && !conn->dead && !conn->draining && !conn->close_after_write) {
    switch (conn->phase) {
      case Phase::Http:
        progress = process_http(conn);
        break;
      case Phase::Stream:
        conn->rbuf.clear();
        progress = false;
        break;
      case Phase::WebSocket:
        progress = process_ws(conn);
        break;
    }
  }
  if (conn->draining || conn->close_after_write) conn->rbuf.clear();
  conn->processing = false;
}

// Parses what is buffered; returns true when a request was delivered.
bool Manager::Impl::process_http(const ConnPtr& conn) {
  if (conn->awaiting_reply || !conn->outq.empty() || conn->rbuf.empty()) return false;
  if (!conn->parser) {
    conn->parser.emplace();
    conn->parser->header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    conn->parser->body_limit(limits.max_body_bytes);
    conn->parser->eager(true);
    conn->sent_continue = false;
  }
  auto& p = *conn->parser;
  boost::beast::error_code ec;
  while (!p.is_done() && !conn->rbuf.empty()) {
    std::size_t used = p.put(net::buffer(conn->rbuf.data(), conn->rbuf.size()), ec);
    conn->rbuf.erase(0, used);
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (ec == http::error::header_limit) {
    refuse_request(conn, 431);
    return false;
  }
  if (ec == http::error::body_limit) {
    refuse_request(conn, 413);
    return false;
  }
  if (ec) {
    refuse_request(conn, 400);
    return false;
  }
  if (!p.is_done()) {
    // Clients that wait for leave to send a body (curl does past 1 MiB) get it at once.
    if (p.is_header_done() && !conn->sent_continue) {
      auto expect = p.get().find(http::field::expect);
      if (expect != p.get().end() &&
          detail::iequals({expect->value().data(), expect->value().size()}, "100-continue")) {
        conn->sent_continue = true;
        OutChunk chunk;
        chunk.owned = "HTTP/1.1 100 Continue\r\n\r\n";
        enqueue(conn, std::move(chunk));
      }
    }
    return false;
  }
  deliver_request(conn);
  return true;
}

void Manager::Impl::deliver_request(const ConnPtr& conn) {
  conn->awaiting_reply = true;
  conn->keep_alive = conn->parser->get().keep_alive();
  {
    // The message stays in the parser until the event has returned: the request's views
    // point into it.
    ParsedRequest req(conn->parser->get());
    EventData data;
    data.request = &req;
    emit(conn, Event::HttpMsg, data);
  }
  conn->parser.reset();
}

void Manager::Impl::refuse_request(const ConnPtr& conn, int status) {
  conn->parser.reset();
  conn->keep_alive = false;
  write_reply(conn, status, "Connection: close\r\n", 0, {});
}

void Manager::Impl::write_reply(const ConnPtr& conn, int status, std::string_view headers,
                                std::size_t content_length, std::string_view body) {
  OutChunk chunk;
  std::string& out = chunk.owned;
  auto reason = detail::reason_phrase(status);
  out.reserve(64 + headers.size() + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(reason).append("\r\n");
  out.append(headers);
  out.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n\r\n");
  out.append(body);
  conn->awaiting_reply = false;
  enqueue(conn, std::move(chunk));
  if (!conn->keep_alive) close_gracefully(conn);
}

void Manager::Impl::become_stream(const ConnPtr& conn) {
  if (conn->phase != Phase::Http) return;
  conn->phase = Phase::Stream;
  conn->awaiting_reply = false;
  // The parser is left alone: inside the request's own event it still holds the message
  // that the handler reads on after its first raw bytes. deliver_request lets it go when
  // the event returns, and a stream parses nothing more.
  conn->rbuf.clear();
  // Reading resumes (discarding) so that the peer's close is seen.
  if (wants_read(*conn)) start_read(conn);
}

bool Manager::Impl::within_queue_limit(const ConnPtr& conn, std::size_t more) {
  if (conn->out_bytes + more <= limits.max_ws_queue_bytes) return true;
  kill(conn);  // a peer that does not read must not make us hold its backlog
  return false;
}

void Manager::Impl::enqueue(const ConnPtr& conn, OutChunk chunk) {
  if (conn->dead || conn->draining) {
    if (chunk.done) deferred_dones.push_back(std::move(chunk.done));
    return;
  }
  conn->out_bytes += chunk.size();
  conn->outq.push_back(std::move(chunk));
  start_write(conn);
}

void Manager::Impl::start_write(const ConnPtr& conn) {
  if (conn->writing || conn->dead || conn->outq.empty()) return;
  constexpr std::size_t kMaxGather = 16;
  std::vector<net::const_buffer> bufs;
  for (const auto& chunk : conn->outq) {
    if (bufs.size() == kMaxGather) break;
    bufs.push_back(chunk.buffer());
  }
  conn->chunks_in_write = bufs.size();
  conn->writing = true;
  net::async_write(conn->sock, bufs,
                   [this, conn](const boost::system::error_code& ec, std::size_t) {
                     on_written(conn, ec);
                   });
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
  std::vector<WriteDone> dones;
  for (std::size_t i = 0; i < conn->chunks_in_write; ++i) {
    auto& chunk = conn->outq.front();
    conn->out_bytes -= chunk.size();
    if (chunk.done) dones.push_back(std::move(chunk.done));
    conn->outq.pop_front();
  }
  conn->chunks_in_write = 0;
  start_write(conn);
  // A done callback commonly hands over the next buffer: the queue is consistent by now.
  for (auto& d : dones) d();
  if (conn->dead || !conn->outq.empty() || conn->writing) return;
  if (conn->close_after_write) {
    begin_shutdown(conn);
    return;
  }
  pump(conn);  // the answer has gone: the next buffered request may be parsed
}

void Manager::Impl::close_gracefully(const ConnPtr& conn) {
  if (conn->dead || conn->draining) return;
  conn->close_after_write = true;
  if (conn->phase == Phase::WebSocket && !conn->ws_close_sent) {
    conn->ws_close_sent = true;
    ws_queue_frame(conn, 0x8, std::string_view("\x03\xe8", 2));  // 1000, normal closure
  }
  if (conn->outq.empty() && !conn->writing) begin_shutdown(conn);
}

void Manager::Impl::begin_shutdown(const ConnPtr& conn) {
  if (conn->dead || conn->draining) return;
  conn->draining = true;
  conn->rbuf.clear();
  boost::system::error_code ec;
  conn->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    kill(conn);
    return;
  }
  conn->linger.expires_after(kLingerTime);
  conn->linger.async_wait([this, conn](const boost::system::error_code& wec) {
    if (!wec && !destroying) kill(conn);
  });
  if (wants_read(*conn)) start_read(conn);
}

// --- public calls of the HTTP side ---

void Manager::reply(ConnId c, int status, std::string_view headers, std::string_view body) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase == Phase::WebSocket) return;
  impl_->write_reply(conn, status, headers, body.size(), body);
}

void Manager::write_raw(ConnId c, std::string_view bytes) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead) return;
  impl_->become_stream(conn);
  if (!impl_->within_queue_limit(conn, bytes.size())) return;
  OutChunk chunk;
  chunk.owned.assign(bytes);
  impl_->enqueue(conn, std::move(chunk));
}

void Manager::write_raw_borrowed(ConnId c, const void* data, std::size_t len, WriteDone done) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || !impl_->within_queue_limit(conn, len)) {
    if (done) impl_->deferred_dones.push_back(std::move(done));
    return;
  }
  impl_->become_stream(conn);
  OutChunk chunk;
  chunk.borrowed = static_cast<const char*>(data);
  chunk.borrowed_len = len;
  chunk.done = std::move(done);
  impl_->enqueue(conn, std::move(chunk));
}

}  // namespace httpkit
