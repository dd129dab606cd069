// A running HTTP server and session thread with three scripted sessions (platform user,
// plain client, device login), and a keep-alive client to ask them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/gateway.h"
#include "session/session.h"

namespace gwtest {

// How long a wait for what should come at once may last: it only guards a hang, so it holds
// on a loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kHangGuard{30};

// One request as the back end received it.
struct SentRequest {
  int dst_type = 0;
  std::string dst_id;
  std::string text;
};

// The back end of a session whose answers the test gives in advance: each request sent
// takes the next scripted outcome (a code other than 0 fails it).
class ScriptedBackend : public gw::Session {
 public:
  struct Outcome {
    int send_code = 0;  // what the library says when the request is handed over
    int recv_code = 0;  // what it says when the answer is polled
    std::string response;
  };
  explicit ScriptedBackend(int kind) : Session(kind) {}

  void script(Outcome outcome);
  std::vector<SentRequest> sent();

  int send_request_i(gw::PlatformRequest& request) override;
  int recv_response_i(gw::PlatformRequest& request) override;

 private:
  // Lock discipline: mutex_ guards the script and the record (test thread and session
  // thread); nothing is called while it is held.
  std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<SentRequest> sent_;
  std::map<std::uint32_t, Outcome> answers_;
  std::uint32_t next_trans_ = 0;
};

// A blocking HTTP/1.1 client on one keep-alive connection.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  // GET target; the status line and the body of the reply ("" on time-out).
  bool get(const std::string& target, std::string& status, std::string& body);

 private:
  int fd_ = -1;
  std::string buffered_;
};

std::string url_encode(const std::string& text);
// The request text without its declaration line, indentation and line ends, so that a
// table can hold a command on one line.
std::string compact(const std::string& text);

class HandlerTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The session of a mode: 1 platform user, 0 plain client, 2 device login.
  ScriptedBackend& session(int mode);
  std::string token(int mode) { return session(mode).id(); }
  // Asks `uri?query&token=..` of the mode's session; body of the reply.
  std::string ask(int mode, const std::string& uri, const std::string& query, std::string* status = nullptr);

  std::unique_ptr<gw::Gateway> gateway_;
  int port_ = 0;
  std::shared_ptr<ScriptedBackend> sessions_[3];
  std::unique_ptr<Client> client_;
};

}  // namespace gwtest
