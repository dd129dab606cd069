// The device session (kind 2): the gateway registers itself with the platform as a device
// through the media producer library, then logs the page's user in with C_EC_Register to
// the enterprise service. The library's result codes reach the gateway moved by 9000 (see
// map_zrp_code); the platform's refusal of the user login arrives unmapped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/session.h"
#include "session/session_manager.h"
#include "zrp/ZRP.h"

namespace gw {

// A failing library result c becomes c - 9000 when c <= 0 and c + 9000 when c > 0.
int map_zrp_code(int c);

// The C_EC_Register request that logs the page's user in through the device session. The
// values are written escaped, so quotes, angle brackets and ampersands in them arrive as
// they were typed; the text is as long as they need (never cut).
std::string make_ec_register_text(const std::string& epid, const std::string& user, const std::string& password);

class Session_PU : public Session {
 public:
  // `device_password` is the gateway's setting (empty when not configured); only its MD5
  // digest reaches the library.
  explicit Session_PU(std::string device_password);
  ~Session_PU() override;

  int create_i() override;
  int desctroy_i() override;
  int get_connect_status_i() override;
  int run_i() override;
  int send_request_i(PlatformRequest& request) override;
  int recv_response_i(PlatformRequest& request) override;
  int cancel_request_i(PlatformRequest& request) override;
  int send_notify_i(const SessionNotification& notification) override;
  int recv_notify_i(std::unique_ptr<SessionNotification>& out) override;
  Wait wait_i() override;

  // The device id the session registers with: the login's puid, or user@EPID.
  const std::string& puid() const { return puid_; }

 private:
  // Reads the register answer: 0 logged in, otherwise the platform's SPError or Error
  // (-1102 when it does not parse, -1 without Error), unmapped.
  int read_register_answer(const std::string& text);
  static void on_write_config(void* user, const char* key, const char* value);
  // One ZRP_RecvNotify (a producer step, then one notification): its result, `out` set on 0.
  int take_notification(std::unique_ptr<SessionNotification>& out);

  // Used by the session thread only (hooks and the producer's callbacks, which run inside
  // the hooks' calls), and by the destructor once no thread runs the session any more: no
  // lock of its own.
  std::string device_password_;
  hZRP hZRP_ = nullptr;
  std::string puid_;
  int producer_id_ = 1;
  std::string station_name_ = "VUVIDA";
  std::string dev_id_ = "VUVIDA";
  std::string model_ = "ENC";
  std::string soft_version_ = "v1.0";
  std::string hard_type_ = "ENC";
  std::string hard_version_ = "v1.0";
  int camera_count_ = 1;
  bool register_sent_ = false;
  unsigned int register_trans_id_ = 0;
  // The notification that the pass's run step took (run_i steps through the notification
  // receive, so that an idle pass makes one producer step, not two); handed out first.
  std::unique_ptr<SessionNotification> stepped_notification_;
  // The pass's run step found no notification: the pass's first notification poll is
  // answered from it, without a second step.
  bool stepped_without_notification_ = false;
};

// The session maker of login platform 2, with the gateway's device password.
SessionFactory make_device_session_factory(std::string device_password);

}  // namespace gw
