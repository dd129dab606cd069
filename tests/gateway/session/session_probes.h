// Small probes for the session tests against the simulated access server: what a session
// handler, a request's sink and the page's side of the session manager were told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_listener.h"

namespace gwtest {

// Written by the session thread; tests read it once they have waited for it.
struct SessionRecorder : gw::SessionHandler {
  int connect_result = 1;  // 1: not told yet
  int disconnect = 0;
  std::vector<std::string> notes;
  void on_connect_result(gw::Session&, int error) override { connect_result = error; }
  void on_disconnect(gw::Session&, int error) override { disconnect = error; }
  void on_notify(gw::Session&, const gw::SessionNotification& n) override { notes.push_back(n.text); }
};

// The last answer a request got, and how many it got.
struct ResponseSink : gw::VyCmdRspSink {
  int calls = 0;
  int error = 1;
  std::string response;
  int on_response(int e, gw::PlatformRequest& request, int) override {
    ++calls;
    error = e;
    response = request.response;
    return 0;
  }
};

// The same, readable while another thread delivers.
struct CountingSink : gw::VyCmdRspSink {
  std::atomic<int> calls{0};
  std::atomic<int> error{1};
  int on_response(int e, gw::PlatformRequest&, int) override {
    error = e;
    ++calls;
    return 0;
  }
};

// The page's side of the session manager: login replies and WebSocket texts recorded.
struct PageSide : gw::SessionListener {
  std::mutex m;
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  void send_login_reply(const std::string&, std::string body) override {
    std::lock_guard<std::mutex> lock(m);
    replies.push_back(std::move(body));
  }
  void end_session(const std::string&) override {}
  void send_ws_text(const std::string&, std::string text) override {
    std::lock_guard<std::mutex> lock(m);
    texts.push_back(std::move(text));
  }
  bool logged_in() {
    std::lock_guard<std::mutex> lock(m);
    return !replies.empty() && replies[0].find("\"OK\"") != std::string::npos;
  }
  std::size_t text_count() {
    std::lock_guard<std::mutex> lock(m);
    return texts.size();
  }
};

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kHangGuard{30};

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace gwtest
