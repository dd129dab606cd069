// Inside of the kit's manager: one record per connection and the handlers that drive it.
// Everything here runs on the polling thread, so no member needs a lock.
#pragma once

#include "httpkit/httpkit.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpkit {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace http = boost::beast::http;

// What the bytes a connection receives mean.
enum class Phase {
  Http,       // requests, one at a time
  Stream,     // raw bytes were written in answer: incoming bytes are discarded
  WebSocket,  // frames after a successful upgrade
};

// One piece of queued output: owned bytes, or borrowed ones handed back through `done`.
struct OutChunk {
  std::string owned;
  const char* borrowed = nullptr;
  std::size_t borrowed_len = 0;
  WriteDone done;

  std::size_t size() const { return borrowed ? borrowed_len : owned.size(); }
  net::const_buffer buffer() const {
    return borrowed ? net::const_buffer(borrowed, borrowed_len)
                    : net::const_buffer(owned.data(), owned.size());
  }
};

struct Listener {
  explicit Listener(net::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  tcp::acceptor acceptor;
  net::steady_timer retry;  // waits a little after accept failures such as EMFILE
  std::shared_ptr<const EventHandler> handler;
};

struct Conn {
  Conn(ConnId id_, tcp::socket s, std::shared_ptr<const EventHandler> h)
      : id(id_), sock(std::move(s)), linger(sock.get_executor()), handler(std::move(h)) {}

  const ConnId id;
  tcp::socket sock;
  net::steady_timer linger;  // bounds the wait for the peer's close after our shutdown
  std::shared_ptr<const EventHandler> handler;
  std::string label;
  Phase phase = Phase::Http;

  // Input: bytes received and not yet consumed by the protocol.
  std::array<char, 16 * 1024> scratch;  // target of the one outstanding read
  std::string rbuf;
  bool reading = false;

  // HTTP: the request being parsed, or the one delivered and waiting for its answer.
  std::optional<http::request_parser<http::string_body>> parser;
  bool awaiting_reply = false;
  bool keep_alive = true;
  bool sent_continue = false;

  // Output: written in order; `out_bytes` counts what is queued and not yet written.
  std::deque<OutChunk> outq;
  std::size_t out_bytes = 0;
  std::size_t chunks_in_write = 0;
  bool writing = false;

  // WebSocket: fragments of the message being received.
  std::string ws_msg;
  WsOpcode ws_op = WsOpcode::Text;
  bool ws_in_msg = false;
  bool ws_close_sent = false;

  bool processing = false;         // guards the protocol loop against re-entry from events
  bool close_after_write = false;  // close once the queue is written
  bool draining = false;           // our side is shut down; waiting for the peer's close
  bool dead = false;               // socket closed; Close follows once no operation is left
  bool finalized = false;
};

using ConnPtr = std::shared_ptr<Conn>;

struct Manager::Impl {
  explicit Impl(Limits l);
  ~Impl();

  // Declared first so that it goes last: sockets and timers refer to it.
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  Limits limits;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::map<ConnId, ConnPtr> conns;  // ordered by id, that is oldest first
  ConnId last_id = 0;
  int port = 0;
  bool destroying = false;
  // `done` callbacks of writes refused at once; they run at the start of the next poll so
  // that none runs inside the call that handed the bytes over.
  std::vector<WriteDone> deferred_dones;

  ConnPtr find(ConnId c) const;
  void emit(const ConnPtr& conn, Event ev, const EventData& data);

  // manager.cpp
  void accept_next(Listener& l);
  void kill(const ConnPtr& conn);
  void maybe_finalize(const ConnPtr& conn);
  void run_deferred_dones();

  // http_connection.cpp
  void start_read(const ConnPtr& conn);
  void on_read(const ConnPtr& conn, const boost::system::error_code& ec, std::size_t n);
  void pump(const ConnPtr& conn);
  void process(const ConnPtr& conn);
  bool process_http(const ConnPtr& conn);
  void deliver_request(const ConnPtr& conn);
  bool wants_read(const Conn& conn) const;
  void enqueue(const ConnPtr& conn, OutChunk chunk);
  bool within_queue_limit(const ConnPtr& conn, std::size_t more);
  void start_write(const ConnPtr& conn);
  void on_written(const ConnPtr& conn, const boost::system::error_code& ec);
  void close_gracefully(const ConnPtr& conn);
  void begin_shutdown(const ConnPtr& conn);
  void write_reply(const ConnPtr& conn, int status, std::string_view headers,
                   std::size_t content_length, std::string_view body);
  void refuse_request(const ConnPtr& conn, int status);
  void become_stream(const ConnPtr& conn);

  // websocket.cpp
  bool process_ws(const ConnPtr& conn);
  void ws_queue_frame(const ConnPtr& conn, std::uint8_t opcode, std::string_view payload);
  void ws_fail(const ConnPtr& conn, std::uint16_t code);
};

}  // namespace httpkit
