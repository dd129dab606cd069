// Sinks and session handlers that write down what reaches them.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_listener.h"

namespace gwtest {

// A request whose text names the command `opt_id`, as the scripted back end reads it.
inline std::unique_ptr<gw::PlatformRequest> command_request(const std::string& opt_id) {
  auto r = std::make_unique<gw::PlatformRequest>();
  r->request = "<M Type=\"ComReq\"><C Type=\"C\" OptID=\"" + opt_id + "\"></C></M>";
  return r;
}

class RecordingSink : public gw::VyCmdRspSink {
 public:
  struct Outcome {
    int error;
    std::string command;
    std::string response;
    int kind;
    std::thread::id thread;
  };
  int on_response(int error, gw::PlatformRequest& request, int kind) override;
  std::vector<Outcome> outcomes();
  size_t count();

 private:
  std::mutex m_;
  std::vector<Outcome> outcomes_;
};

class RecordingHandler : public gw::SessionHandler {
 public:
  void on_connect_result(gw::Session& session, int error) override;
  void on_disconnect(gw::Session& session, int error) override;
  void on_notify(gw::Session& session, const gw::SessionNotification& notification) override;
  std::vector<int> connects();
  std::vector<int> disconnects();
  std::vector<std::string> notifications();

 private:
  std::mutex m_;
  std::vector<int> connects_;
  std::vector<int> disconnects_;
  std::vector<std::string> notifications_;
};

// The page's side of a session manager: what it was told, in order ("login <id> <body>",
// "text <token> <text>", "end <token>").
class RecordingListener : public gw::SessionListener {
 public:
  void send_login_reply(const std::string& session_id, std::string body) override;
  void end_session(const std::string& token) override;
  void send_ws_text(const std::string& token, std::string text) override;
  std::vector<std::string> heard();

 private:
  std::mutex m_;
  std::vector<std::string> heard_;
};

}  // namespace gwtest
