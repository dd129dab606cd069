// A kit manager polled on its own thread every millisecond, as the gateway runs it, plus
// a plain blocking socket client for byte-exact checks.
#pragma once

#include "httpkit/httpkit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httpkit::test {

using namespace std::chrono_literals;

// How long a wait for something that should come at once may last: it only guards a hang,
// so it is generous enough for a loaded machine under the sanitizers.
inline constexpr std::chrono::milliseconds kHangGuard = 30s;

// Polls `done` every 2 ms until it holds or `limit` has passed; tells whether it held.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = kHangGuard) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// One event as the test saw it, copied out of the callback.
struct Seen {
  ConnId conn = 0;
  Event event = Event::Close;
  std::string method, uri, query, body;
  WsOpcode op = WsOpcode::Text;
  std::string data;  // WebSocket payload
};

class KitServer {
 public:
  // Called on the polling thread for every event, after it has been recorded.
  using Behaviour = std::function<void(Manager&, ConnId, Event, const EventData&)>;

  explicit KitServer(Behaviour behaviour = {}, Limits limits = {});
  ~KitServer();

  int port() const { return port_; }

  // Runs `fn` on the polling thread and waits for its result.
  template <typename Fn>
  auto call(Fn fn) -> decltype(fn(std::declval<Manager&>())) {
    using R = decltype(fn(std::declval<Manager&>()));
    auto task = std::make_shared<std::packaged_task<R(Manager&)>>(std::move(fn));
    auto fut = task->get_future();
    post([task](Manager& m) { (*task)(m); });
    return fut.get();
  }
  // Queues `fn` for the polling thread (drained between polls) without waiting.
  void post(std::function<void(Manager&)> fn);

  std::vector<Seen> events() const;
  std::size_t count(Event ev, std::optional<ConnId> conn = std::nullopt) const;
  // Waits until `count(ev, conn)` reaches `n`; false on time-out.
  bool wait_count(Event ev, std::size_t n, std::optional<ConnId> conn = std::nullopt,
                  std::chrono::milliseconds timeout = kHangGuard) const;
  // The connection of the n-th (0-based) event of kind `ev`; waits for it.
  ConnId conn_of(Event ev, std::size_t n = 0) const;
  // Stops polling and destroys the manager on its thread.
  void stop();

 private:
  void loop(Behaviour behaviour, Limits limits, std::promise<int> started);

  mutable std::mutex mu_;  // guards tasks_ and seen_; never held while calling the kit
  mutable std::condition_variable cv_;
  std::deque<std::function<void(Manager&)>> tasks_;
  std::vector<Seen> seen_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  int port_ = 0;
};

// A blocking TCP client on 127.0.0.1 with time-outs.
class RawClient {
 public:
  explicit RawClient(int port);
  // With a receive buffer of about `receive_buffer` bytes, set before connecting: a client
  // that does not read soon makes the server's writes stop part way.
  RawClient(int port, int receive_buffer);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Shrinks the send buffer of the server's end of this connection (the server runs in this
  // process) to about `bytes`, so that a client that does not read makes the server's writes
  // stop part way in any build: a loopback socket's own buffer grows to megabytes, which a
  // fast build fills before the test looks. False when that end is not found.
  bool shrink_server_send_buffer(int bytes);
  // Every send leaves at once in its own segment (no wait for the peer's acknowledgement),
  // so that a request cut in pieces arrives cut and without the delayed ack's pause.
  void no_delay();
  void send(std::string_view bytes);
  // Reads exactly n bytes, less when the peer closes or the time runs out.
  std::string read_n(std::size_t n, std::chrono::milliseconds timeout = kHangGuard);
  // Reads until the text appears (included) or the time runs out.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = kHangGuard);
  // Reads until the peer closes; `closed` tells whether it did within the time.
  std::string read_all(bool* closed = nullptr, std::chrono::milliseconds timeout = kHangGuard);
  // True when nothing arrives and the connection stays open for `quiet`.
  bool stays_quiet(std::chrono::milliseconds quiet);
  void close();

 private:
  // One recv with a time-out: >0 bytes, 0 peer closed, -1 time-out or error.
  long recv_some(char* buf, std::size_t cap, std::chrono::milliseconds timeout);
  int fd_ = -1;
};

// A reply with the given status, headers and body, as the kit must write it.
std::string expected_reply(std::string_view status_line, std::string_view headers, std::string_view body);

}  // namespace httpkit::test
