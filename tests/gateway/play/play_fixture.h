// Test doubles for plays: a session whose queued requests the test answers by hand, a
// scripted channel, a clock the test moves, and a log of the events a play sends.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "api/page.h"
#include "gwchannel/wbt_channel.h"
#include "play/play.h"
#include "session/session.h"

namespace playtest {

// A session that never runs: the test takes what plays queue and answers it itself.
class ManualSession : public gw::Session {
 public:
  ManualSession() : gw::Session(kClient) { open(); }
  struct Taken {
    std::unique_ptr<gw::PlatformRequest> request;
    gw::VyCmdRspSink* sink;
    int kind;
  };
  std::vector<Taken> take() {
    std::vector<Taken> out;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    for (auto& e : queue_) out.push_back(Taken{std::move(e.request), e.sink, e.kind});
    queue_.clear();
    return out;
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
  }
  // Answers every queued request the way the session thread delivers: under the in-flight
  // lock, so that a play closing meanwhile waits for a delivery in progress (take() and
  // answer() leave that to a test that has one thread only).
  void answer_queued(int error, const std::string& response) {
    std::lock_guard<std::recursive_mutex> inflight(inflight_mutex_);
    for (;;) {
      SessionRequest entry;
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.empty()) return;
        entry = std::move(queue_.front());
        queue_.pop_front();
      }
      entry.request->response = response;
      deliver(entry, error);
    }
  }
  void set_fixed(const std::string& address) {
    gw::LoginParams p;
    p.address = address;
    p.fixed_address = true;
    set_login(p);
  }
};

// The texts a play hands to the page's WebSocket, in order. A test play derives from it
// ahead of the play, so that the play can be given it when it is made.
class EventLog : public gw::EventSink {
 public:
  void send_ws_text(const std::string&, std::string text) override { events.push_back(std::move(text)); }
  std::vector<std::string> events;
};

// Answers a taken request the way the session thread would.
inline void answer(ManualSession::Taken& t, int error, const std::string& response) {
  t.request->response = response;
  t.sink->on_response(error, *t.request, t.kind);
}

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  gw::Play::Clock fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::milliseconds d) { t += d; }
};

// A channel whose steps the test scripts: open's result, then run results (0 connected
// on the first one). Reports through the real handler calls of WBTChannel.
class FakeChannel : public gw::WBTChannel {
 public:
  FakeChannel(const std::string& address, int port, const std::string& token, int open_result)
      : gw::WBTChannel(address, port, token), open_result_(open_result) {}
  int open() override { return open_result_; }
  void close() override { closed = true; }
  int run() override {
    if (!connected_) {
      connected_ = true;
      report_connected();
    }
    if (fail_with != 0) return report_error(fail_with);
    return 0;
  }
  int fail_with = 0;
  bool closed = false;

 private:
  int open_result_;
  bool connected_ = false;
};

}  // namespace playtest
