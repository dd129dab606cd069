// A small embedded HTTP and WebSocket server kit: one manager, polled by one thread.
// Every call below but wake() must be made on the thread that polls the manager; events
// are delivered inside poll() on that thread. Nothing here blocks inside a poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpkit {

// Identifies one connection for the life of the manager; never reused. 0 is "none".
using ConnId = std::uint64_t;

enum class Event {
  HttpMsg,  // a whole HTTP request arrived (head and body)
  WsMsg,    // a whole WebSocket message arrived (fragments joined)
  Close,    // the connection has gone; fires exactly once per accepted connection
};

enum class WsOpcode : std::uint8_t { Text = 1, Binary = 2 };

// A received HTTP request; the views stay valid only during the event callback.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view uri() const = 0;    // path, without the query, undecoded
  virtual std::string_view query() const = 0;  // raw query text after '?', empty when none
  virtual std::string_view body() const = 0;   // raw body bytes
  // Header value by case-insensitive name; the first one when repeated.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
};

struct WsMessage {
  WsOpcode opcode;
  std::string_view data;  // valid only during the event callback
};

// What an event carries: `request` for HttpMsg, `ws` for WsMsg, neither for Close.
struct EventData {
  const Request* request = nullptr;
  const WsMessage* ws = nullptr;
};

using EventHandler = std::function<void(ConnId, Event, const EventData&)>;

// Called on the polling thread once the bytes of a borrowed write have left (or the
// connection went before they could, or the manager is destroyed); until then the caller
// keeps the bytes alive. It runs exactly once, and never inside the call that handed the
// bytes over.
using WriteDone = std::function<void()>;

// Every limit of the kit, in one place; the defaults are what the gateway runs with.
//
// Memory. Everything a connection makes the kit keep (the request head, chunk framing,
// chunk extensions, trailers, the body, bytes read ahead) counts against
// max_head_bytes + max_body_bytes; a request past it is answered with 431 while its head
// is incomplete and with 413 afterwards (a malformed one with 400), "Connection: close",
// and the connection closes. The body is also bounded as received: every byte after the
// head (chunk framing, extensions and trailers included, whether still held or already
// parsed) counts against max_body_bytes, answered alike with 413. A WebSocket message
// over its limit is answered with close code 1009. All buffered request and reply bytes
// of the manager together stay within max_total_bytes: past it a request body is refused
// with 503 (and the connection closes), a WebSocket message in progress with close code
// 1013, and connections whose queued output has waited longest for its reader are
// dropped until the total fits again.
//
// Connections. Past max_connections the connection idle longest (an HTTP connection
// with no request in the application's hands and nothing to write: an idle keep-alive
// one, or one whose request head or body is still arriving) is closed to make room; when
// there is none, the new connection is closed at once, without any event. Streams and
// WebSockets are never chosen; instead at most max_upgraded_connections of them are open
// at once, so that the rest of the table always takes new requests: past it ws_upgrade
// refuses, and a request answered with raw bytes gets 503 and "Connection: close".
//
// Time (nginx's client_header_timeout, client_body_timeout, keepalive_timeout and
// send_timeout): a request head must be whole within head_timeout of its first byte;
// between two reads of a body no more than body_timeout may pass; an HTTP connection
// with nothing to do is closed after keepalive_timeout; output that makes no progress
// for send_timeout closes the connection, whatever it carries. A request handed to the
// application, a stream or a WebSocket that is not writing has no time limit. A closing
// connection waits at most linger_timeout for its peer's close.
struct Limits {
  std::size_t max_head_bytes = 64 * 1024;          // request line and headers
  std::size_t max_body_bytes = 4 * 1024 * 1024;    // request body
  std::size_t max_ws_message_bytes = 1024 * 1024;  // one received WebSocket message
  // Output queued by ws_send* and write_raw* (including what is being written); a send that
  // would pass it closes the connection at once.
  std::size_t max_ws_queue_bytes = 8 * 1024 * 1024;
  std::size_t max_connections = 1024;               // accepted connections open at once
  std::size_t max_upgraded_connections = 768;       // of those, streams and WebSockets
  std::size_t max_total_bytes = 256 * 1024 * 1024;  // buffered bytes of all connections
  // serve_static reads a file whole on the polling thread: larger ones are not served.
  std::size_t max_static_file_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds head_timeout{10 * 1000};
  std::chrono::milliseconds body_timeout{10 * 1000};
  std::chrono::milliseconds keepalive_timeout{60 * 1000};
  std::chrono::milliseconds send_timeout{60 * 1000};
  std::chrono::milliseconds linger_timeout{2 * 1000};
};

class Manager {
 public:
  explicit Manager(Limits limits = {});
  // Closes every connection (Close events are not delivered) and runs the `done` of every
  // borrowed write still held; those callbacks must not call the manager any more.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens a listener on "http://ADDR:PORT" (PORT may be 0 for any free port). Returns
  // false when the URL is malformed or the address cannot be bound; never throws.
  bool listen(std::string_view url, EventHandler handler);
  // The bound port of the listener, 0 before a successful listen.
  int local_port() const;

  // Runs ready work for at most `timeout_ms` milliseconds, or until wake() is called.
  void poll(int timeout_ms);
  // The one call that any thread may make: ends the current poll() (or, called between
  // two polls, the next one) once the work ready now has run, so that the polling thread
  // can act at once on what other threads handed it. Wakes that come before the poll ends
  // make one early return.
  void wake();

  // Writes exactly: "HTTP/1.1 <status> <reason>\r\n", `headers` verbatim (each line already
  // ending in CRLF), "Content-Length: <n>\r\n", "\r\n", `body`; the answer to a HEAD
  // request stops before the body (its Content-Length still tells the body's size). After
  // the reply is written
  // the connection reads its next request (one request at a time per connection), or
  // closes when the request asked for that ("Connection: close", HTTP/1.0 without
  // keep-alive). Ignored on a WebSocket connection.
  void reply(ConnId c, int status, std::string_view headers, std::string_view body);

  // Raw bytes on an HTTP connection (copied). A connection that has received raw bytes in
  // answer to a request is a stream: it reads no further requests, and what the peer
  // sends is discarded until it closes. Past max_upgraded_connections the request is
  // answered with 503 instead and the bytes are dropped. In answer to a HEAD request only the bytes up to
  // the end of the response head ("\r\n\r\n") are written; then the connection closes.
  // True when the bytes were taken; false when they were dropped: the connection has gone
  // or is closing, it was refused as a stream (the 503), or its queue is past its limit
  // (the connection closes).
  bool write_raw(ConnId c, std::string_view bytes);
  // The same without a copy: `done` runs once the bytes are written or the connection has
  // gone; the caller keeps them alive until then.
  void write_raw_borrowed(ConnId c, const void* data, std::size_t len, WriteDone done);

  // Serves `req` from the directory `root`: GET and HEAD only (other methods get 405), no
  // listings, no "..", backslash or NUL in the percent-decoded path, regular files whose
  // canonical path lies inside the canonical root; 404 "Not Found" otherwise. A file is
  // opened without blocking and looked at before any read, so that a FIFO or a device
  // under the root is refused like a missing file. A file over max_static_file_bytes is
  // refused like a missing one too (it would hold the polling thread while it is read);
  // one that would take the manager past its total is answered with 503.
  void serve_static(ConnId c, const Request& req, const std::string& root);

  // Answers the WebSocket handshake of `req`, the request of the HttpMsg event being
  // handled on `c` (echoing the first offered Sec-WebSocket-Protocol). Returns false,
  // writing nothing, when the request is no valid upgrade (RFC 6455 4.2.1: GET, HTTP/1.1,
  // Host, "Connection: Upgrade", "Upgrade: websocket", a key, version 13), when
  // max_upgraded_connections are open already, or when called outside that event; the
  // caller then replies as it sees fit. The connection then carries WebSocket messages:
  // received text is checked to be UTF-8 (close code 1007), protocol violations close it
  // with 1002, pings are answered.
  bool ws_upgrade(ConnId c, const Request& req);
  // Sends one WebSocket message (copied). A connection whose queued output passes the
  // limit is closed.
  void ws_send(ConnId c, WsOpcode op, std::string_view data);
  void ws_send_borrowed(ConnId c, WsOpcode op, const void* data, std::size_t len, WriteDone done);
  // One message whose payload is `pieces` one after the other, borrowed as above: they are
  // written straight from where they lie (gathered writes, continued where a partial one
  // stopped), so that a message scattered in memory needs no copy to be sent. Meant for a
  // few large pieces: each write takes at most 64 of them, so a message of a thousand small
  // ones costs more than copying them into one.
  struct Piece {
    const void* data;
    std::size_t size;
  };
  void ws_send_gathered(ConnId c, WsOpcode op, const std::vector<Piece>& pieces, WriteDone done);

  // True while the connection is open: accepted, and neither failed nor torn down (its
  // Close event may still be on its way once this is false; what is sent then is dropped).
  bool is_open(ConnId c) const;
  // True while bytes given to the connection have not all been written yet.
  bool write_in_flight(ConnId c) const;

  // A free text per connection, cut to 50 bytes.
  void set_label(ConnId c, std::string_view label);
  std::string label(ConnId c) const;

  // Calls `fn` for each open connection (as is_open; the listener excluded), oldest first.
  void for_each_connection(const std::function<void(ConnId)>& fn) const;

  // Closes the connection after what is queued on it has been written (a WebSocket gets a
  // close frame 1000 first); its Close event follows later, never inside this call.
  void close(ConnId c);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpkit
