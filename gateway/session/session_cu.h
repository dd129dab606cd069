// The client session (kind 1): logs the page's user in to the platform as a client user
// through the signalling client library and drives it with its non-blocking calls. The
// library's result codes reach the gateway moved by 3000 (see map_nk_code).
#pragma once

#include <memory>
#include <string>

#include "nk/NK.h"
#include "session/session.h"

namespace gw {

// A failing library result c becomes c - 3000 when c <= 0 and c + 3000 when c > 0, so
// that it stands apart from the gateway's own codes.
int map_nk_code(int c);

class Session_CU : public Session {
 public:
  Session_CU();
  ~Session_CU() override;

  int create_i() override;
  int desctroy_i() override;
  int get_connect_status_i() override;
  int run_i() override;
  int send_request_i(PlatformRequest& request) override;
  // The library takes its handle's own lock in every call.
  bool sends_on_any_thread_i() const override { return true; }
  int recv_response_i(PlatformRequest& request) override;
  int cancel_request_i(PlatformRequest& request) override;
  int send_notify_i(const SessionNotification& notification) override;
  int recv_notify_i(std::unique_ptr<SessionNotification>& out) override;
  Wait wait_i() override;
  bool messages_waiting_i() override;
  void socket_ready_i() override;

  // Learnt from the platform after the connection.
  int user_index() const { return user_index_; }
  const std::string& cuid() const { return cuid_; }

 private:
  // Used by the session thread (hooks), by a thread that sends its own request under the
  // session's step lock (send_request_i only), and by the destructor once no thread uses
  // the session any more: no lock of its own.
  NK_HANDLE hNK_ = nullptr;
  int user_index_ = 0;
  std::string user_data_;
  std::string area_code_ = "0551";
  std::string client_type_ = "VUVUREZO-DO";
  std::string cuid_;
};

// Makes the client session of a login (the session factory of platform 1).
int make_client_session(const LoginParams& login, std::shared_ptr<Session>& out);

}  // namespace gw
