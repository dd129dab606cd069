// The gateway's side of one login of the page to the platform. This holds what the HTTP
// server and the request handlers need of a session; the back-ends (client and device
// sessions) derive from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "session/platform_request.h"
#include "session/rsp_sink.h"
#include "vylog/vylog.h"

namespace gw {

// What the login route hands to a new session.
struct LoginParams {
  std::string address;
  int port = 0;
  std::string user;
  std::string password;  // never logged
  std::string epid = "system";
  bool fixed_address = false;
  int platform = 1;
  std::string puid;
};

class Session : public Logable {
 public:
  enum Kind { kClient = 1, kDevice = 2 };

  // The id comes from make_id(); it is empty when no identifier could be made, and such
  // a session must not be used (the login refuses it).
  explicit Session(int kind);
  ~Session() override;

  int kind() const { return kind_; }
  const std::string& id() const { return id_; }
  // Monotonic time of creation: the page must attach its WebSocket within 15 s of it.
  std::chrono::steady_clock::time_point created() const { return created_; }

  void set_login(const LoginParams& login);
  const LoginParams& login() const { return login_; }

  // 1 until a client session learns otherwise from the platform.
  int platform_user() const { return platform_user_; }
  void set_platform_user(int flag) { platform_user_ = flag; }

  // The login's JSONP callback name (already checked by the HTTP server), empty for JSON.
  const std::string& jsonp_name() const { return jsonp_name_; }
  void set_jsonp_name(const std::string& name) { jsonp_name_ = name; }

  virtual int open();
  // Fails every queued and in-flight request with -1.
  virtual int close();
  // One pass on the session thread: 0 to stay, -1 to be removed.
  virtual int run();

  // Appends the request to the queue; `sink` hears the outcome exactly once unless it
  // cancels first. Returns 0.
  int send_request(std::unique_ptr<PlatformRequest> request, VyCmdRspSink* sink, int kind);
  // Drops every queued and in-flight request of `sink` without calling it; returns only
  // when no delivery to `sink` is in progress, and none follows.
  void cancel_requests(VyCmdRspSink* sink);

 protected:
  struct SessionRequest {
    std::unique_ptr<PlatformRequest> request;
    VyCmdRspSink* sink = nullptr;
    int kind = 0;
  };
  // Calls the entry's sink (when it has one); the entry is then dropped by the caller.
  static void deliver(SessionRequest& entry, int error);
  void fail_all_requests(int error);

  // Lock discipline: own_mutex_ serialises cancel_requests and is taken before either of
  // the two below; queue_mutex_ and inflight_mutex_ are never held together, except that
  // a sink may queue a new request (queue_mutex_) while a delivery holds inflight_mutex_.
  // Deliveries happen under inflight_mutex_, which is what lets cancel_requests wait.
  std::recursive_mutex own_mutex_;
  std::recursive_mutex queue_mutex_;
  std::deque<SessionRequest> queue_;
  std::recursive_mutex inflight_mutex_;
  std::map<std::uint32_t, SessionRequest> inflight_;

  bool closed_ = true;

 private:
  int kind_;
  std::string id_;
  std::chrono::steady_clock::time_point created_;
  LoginParams login_;
  int platform_user_ = 1;
  std::string jsonp_name_;
};

}  // namespace gw
