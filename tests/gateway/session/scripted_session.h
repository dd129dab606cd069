// A session back end played from a script instead of a platform library: it connects
// after a given number of passes, answers each command by its OptID with a delay, an
// error, or not at all, and hands out notifications pushed by the test.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"

namespace gwtest {

struct Rule {
  int send_result = 0;   // result of send_request_i (0 sent)
  int delay_passes = 0;  // running passes that poll "not yet" before the outcome
  int recv_result = 0;   // 0: the response below is the answer; else the failure code
  bool silent = false;   // never answered
  std::string response;  // raw bytes the library reports (a NUL ends the text)
  bool echo = false;     // the answer is the request's OptID instead of `response`
};

class ScriptedSession : public gw::Session {
 public:
  explicit ScriptedSession(int kind = kClient) : gw::Session(kind) {}
  ~ScriptedSession() override { desctroy_i(); }

  // Script (set before the session runs).
  int create_result = 0;
  int connect_passes = 0;  // get_connect_status_i says "still connecting" this often
  int connect_result = 0;  // then this
  // Lets the thread that queues a request send it (each send then yields once in the
  // library, so that the session thread's run comes while it is under way).
  bool any_thread_sends = false;
  // A socket the back end waits on once running (POLLIN), as a library's; -1: none.
  int socket_fd = -1;
  void on_command(const std::string& opt_id, Rule rule);
  void set_default_rule(Rule rule);
  // Any thread.
  void set_run_result(int result);
  void push_notification(const std::string& text);
  void fail_notifications(int code);

  // Observations (any thread).
  struct Sent {
    std::string command;  // OptID of the request
    int pass;             // running pass (1-based) in which it was sent
    std::uint32_t trans_id;
    std::thread::id thread;  // that called the library
  };
  std::vector<Sent> sent();
  std::vector<std::uint32_t> forgotten();
  int passes();
  int destroyed();
  // Times the manager reported the socket ready.
  int readiness_reports();

  // The hooks.
  int create_i() override;
  int desctroy_i() override;
  int get_connect_status_i() override;
  int run_i() override;
  int send_request_i(gw::PlatformRequest& request) override;
  int recv_response_i(gw::PlatformRequest& request) override;
  int cancel_request_i(gw::PlatformRequest& request) override;
  int recv_notify_i(std::unique_ptr<gw::SessionNotification>& out) override;
  bool sends_on_any_thread_i() const override { return any_thread_sends; }
  void socket_ready_i() override;
  gw::Wait wait_i() override;

 private:
  struct InFlight {
    Rule rule;
    int polls = 0;
  };
  // Lock discipline: m_ guards everything below; it is a leaf (no call is made while it
  // is held).
  std::mutex m_;
  std::map<std::string, Rule> rules_;
  Rule default_rule_;
  std::map<std::uint32_t, InFlight> inflight_script_;
  std::vector<std::string> notifications_;
  int notify_failure_ = 0;
  int run_result_ = 0;
  int connect_polls_ = 0;
  int passes_ = 0;
  int destroyed_ = 0;
  int readiness_reports_ = 0;
  bool has_library_ = false;
  std::uint32_t next_trans_id_ = 100;
  std::vector<Sent> sent_;
  std::vector<std::uint32_t> forgotten_;
};

// The OptID of a request text (its first OptID attribute), or "".
std::string command_of(const std::string& request_text);

}  // namespace gwtest
