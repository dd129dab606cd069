// Inside of the kit's manager: one record per connection and the handlers that drive it.
// Everything here runs on the polling thread, so no member needs a lock.
#pragma once

#include "edge_watch.h"
#include "httpkit/httpkit.h"
#include "ready_accept.h"
#include "wire.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

namespace httpkit {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Beast's WebSocket stream without permessage-deflate, which the kit never offers.
using WsStream = websocket::stream<WireRef, false>;

// A request's head (its target and fields) is kept in its connection's arena, rewound once
// the request is done: while a head fits the arena, a request costs the allocator nothing.
using HeadAlloc = std::pmr::polymorphic_allocator<char>;
using RequestParser = http::request_parser<http::string_body, HeadAlloc>;
using ParsedMessage = RequestParser::value_type;

// What the bytes a connection receives mean.
enum class Phase {
  Http,       // requests, one at a time
  Stream,     // raw bytes were written in answer: incoming bytes are discarded
  WebSocket,  // frames after a successful upgrade
};

// What a piece of queued output is: bytes for the socket, one WebSocket message for
// Beast's stream, or the handshake answer that turns the connection into a WebSocket.
enum class OutKind { Bytes, WsMessage, WsAccept };

// One piece of queued output: owned bytes, or borrowed ones handed back through `done`.
struct OutChunk {
  OutKind kind = OutKind::Bytes;
  std::string owned;
  const char* borrowed = nullptr;
  std::size_t borrowed_len = 0;
  WriteDone done;
  WsOpcode op = WsOpcode::Text;                                    // WsMessage
  std::shared_ptr<const http::request<http::empty_body>> upgrade;  // WsAccept
  // WsMessage: a payload gathered from borrowed pieces (then `borrowed` is unused).
  std::vector<net::const_buffer> pieces;
  std::size_t pieces_len = 0;

  std::size_t size() const { return !pieces.empty() ? pieces_len : borrowed ? borrowed_len : owned.size(); }
  net::const_buffer buffer() const {
    return borrowed ? net::const_buffer(borrowed, borrowed_len) : net::const_buffer(owned.data(), owned.size());
  }
};

struct Listener {
  explicit Listener(net::io_context& ioc) : acceptor(ioc), retry(ioc) {}
  tcp::acceptor acceptor;  // non-blocking: connections are taken with accept_ready
  tcp protocol = tcp::v4();
  net::steady_timer retry;  // waits a little after accept failures such as EMFILE
  std::shared_ptr<const EventHandler> handler;
};

struct Conn {
  Conn(ConnId id_, tcp::socket s, std::shared_ptr<const EventHandler> h)
      : id(id_), wire(std::move(s)), linger(wire.get_executor()), handler(std::move(h)) {}

  const ConnId id;
  // Its entry in the manager's table, which holds it until it is finalised.
  const std::shared_ptr<Conn>* self = nullptr;
  Wire wire;
  net::steady_timer linger;  // bounds the wait for the peer's close after our shutdown
  std::shared_ptr<const EventHandler> handler;
  std::string label;
  Phase phase = Phase::Http;
  Clock::time_point idle_since = Clock::now();  // accepted, or last answer written

  // Input: bytes received and not yet consumed by the protocol.
  std::array<char, 16 * 1024> scratch;  // target of the one outstanding read
  std::string rbuf;
  bool reading = false;

  // HTTP: the request being parsed, or the one being delivered. The arena is declared
  // first: the parser's fields live in it and go before it.
  static constexpr std::size_t kHeadArenaBytes = 2048;
  alignas(std::max_align_t) std::array<std::byte, kHeadArenaBytes> head_arena_space;
  std::pmr::monotonic_buffer_resource head_arena{head_arena_space.data(), head_arena_space.size(),
                                                 std::pmr::new_delete_resource()};
  std::optional<RequestParser> parser;
  std::size_t head_bytes = 0;     // bytes of the parser's request head
  std::size_t body_declared = 0;  // its Content-Length, once the head is whole
  std::size_t body_received = 0;  // bytes after the head taken by the parser, framing included
  Clock::time_point request_start;
  bool awaiting_reply = false;
  bool keep_alive = true;
  bool sent_continue = false;
  bool head_request = false;  // the request awaiting its answer is a HEAD
  int head_end_seen = 0;      // HEAD answered raw: bytes of "\r\n\r\n" matched so far

  // Output: written in order; `out_bytes` counts what is queued and not yet written.
  std::deque<OutChunk> outq;
  std::size_t out_bytes = 0;
  std::size_t chunks_in_write = 0;
  bool writing = false;
  bool pumping = false;  // pump() is on the stack, and goes on with the next request itself

  // WebSocket: Beast's stream once upgraded, and the message being received.
  std::optional<WsStream> ws;
  std::string ws_msg;
  bool ws_open = false;        // the handshake answer has been written
  bool ws_reading = false;     // a read of Beast's stream is outstanding
  bool ws_closing = false;     // Beast's close is outstanding
  bool ws_close_sent = false;  // our close is decided: no message may follow any more
  websocket::close_code ws_close_code = websocket::close_code::normal;
  std::optional<Clock::time_point> ws_closing_since;
  int finalize_tries = 0;  // rounds a dead WebSocket has waited for Beast's operations

  std::size_t accounted = 0;       // what this connection adds to the manager's total
  bool close_after_write = false;  // close once the queue is written
  bool draining = false;           // our side is shut down; waiting for the peer's close
  bool dead = false;               // socket closed; Close follows once no operation is left
  bool finalized = false;
};

using ConnPtr = std::shared_ptr<Conn>;

struct Manager::Impl {
  explicit Impl(Limits l);
  ~Impl();

  // Declared first so that it goes last: sockets and timers refer to it. Only the polling
  // thread touches sockets (other threads only wake it), so the reactor's per-descriptor
  // locks are left out; posting from another thread stays safe.
  net::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  net::executor_work_guard<net::io_context::executor_type> work;
  Limits limits;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::map<ConnId, ConnPtr> conns;  // ordered by id, that is oldest first
  std::size_t open_conns = 0;       // accepted and not yet dead
  std::size_t upgraded_conns = 0;   // of those, streams and WebSockets
  std::size_t total_bytes = 0;      // sum of every connection's `accounted`
  net::steady_timer sweep_timer{ioc};
  ConnId last_id = 0;
  int port = 0;
  bool destroying = false;
  // Set by wake() on any thread until the poll has been stopped for it: later wakes in
  // between add nothing.
  std::atomic<bool> wake_pending{false};
  // An eventfd that wake() writes and a wait always armed on its edges ends the poll: the
  // waker's write is all it costs the waker, and the polling thread reads nothing, where a
  // posted handler woke the polling thread while the waker still held the scheduler's
  // lock, so that the woken thread met that lock first. -1 when none could be made (wakes
  // are posted then).
  int wake_fd = -1;
  EdgeWatch wake_watch{ioc};
  bool woken = false;  // set by the wake's wait, on the polling thread
  // Set by poll() while it runs. wake() sets wake_pending before it looks at this, and
  // poll() sets this before it looks at wake_pending (both sequentially consistent), so a
  // wake is either written or seen by the poll.
  std::atomic<bool> polling{false};
  // `done` callbacks of writes refused at once; they run at the start of the next poll so
  // that none runs inside the call that handed the bytes over.
  std::vector<WriteDone> deferred_dones;
  // Connections whose output was written whole outside their pump; the next poll goes on
  // with them (after_output) before it waits.
  std::vector<ConnPtr> written_inline;

  // The time of the read event being handled, read once for all of it (as an event loop
  // reads its clock once per turn); outside such an event, the clock itself.
  std::optional<Clock::time_point> event_time;
  Clock::time_point now() const { return event_time ? *event_time : Clock::now(); }

  // The connection whose request is being delivered: a reply made inside its event (the
  // common case) finds it without a look-up in the table.
  const ConnPtr* delivering = nullptr;

  ConnPtr find(ConnId c) const;
  // As find, without a reference of its own: valid until the table changes.
  const ConnPtr& find_ref(ConnId c) const;
  void emit(const ConnPtr& conn, Event ev, const EventData& data);

  // manager.cpp
  void accept_next(Listener& l);
  void take_connections(Listener& l);
  void on_accepted(Listener& l, tcp::socket s);
  void kill(const ConnPtr& conn);
  void maybe_finalize(const ConnPtr& conn);
  void run_deferred_dones();
  void finish_inline_writes();
  void arm_wake();
  static void on_wake(void* impl, const boost::system::error_code& ec);

  // limits.cpp: memory accounting, load shedding and the time limits
  std::size_t held_bytes(const Conn& conn) const;
  void account(Conn& conn);
  bool over_budget() const { return total_bytes > limits.max_total_bytes; }
  void shed_slow_readers();
  bool evict_idle_longest();
  void start_sweep();
  void sweep();

  // http_connection.cpp
  void start_read(const ConnPtr& conn);
  void on_read(const ConnPtr& conn, const boost::system::error_code& ec, std::size_t n);
  void pump(const ConnPtr& conn);
  void process_http(const ConnPtr& conn);
  bool body_refused(const ConnPtr& conn);
  void deliver_request(const ConnPtr& conn);
  void end_request(Conn& conn);
  bool wants_read(const Conn& conn) const;
  void enqueue(const ConnPtr& conn, OutChunk chunk);
  bool within_queue_limit(const ConnPtr& conn, std::size_t more);
  ConnPtr ws_target(ConnId c, std::size_t len);
  void start_write(const ConnPtr& conn);
  bool write_inline(const ConnPtr& conn);
  void on_written(const ConnPtr& conn, const boost::system::error_code& ec);
  void after_output(const ConnPtr& conn);
  void close_gracefully(const ConnPtr& conn);
  void begin_shutdown(const ConnPtr& conn);
  void write_reply(const ConnPtr& conn, int status, std::string_view headers, std::size_t content_length,
                   std::string_view body);
  bool write_reply_now(const ConnPtr& conn, int status, std::string_view headers, std::size_t content_length,
                       std::string_view body);
  void refuse_request(const ConnPtr& conn, int status);
  bool become_stream(const ConnPtr& conn);
  bool upgrade_room() const { return upgraded_conns < limits.max_upgraded_connections; }
  std::size_t head_part(Conn& conn, const char* data, std::size_t len);

  // websocket.cpp
  void ws_start_accept(const ConnPtr& conn);
  void ws_start_write(const ConnPtr& conn);
  void ws_maybe_read(const ConnPtr& conn);
  void ws_on_read(const ConnPtr& conn, const boost::system::error_code& ec, std::size_t n);
  void ws_close(const ConnPtr& conn, websocket::close_code code);
  void ws_start_close(const ConnPtr& conn);
  void ws_drop_queue(const ConnPtr& conn);
  void ws_abandon(Conn& conn);
};

}  // namespace httpkit
