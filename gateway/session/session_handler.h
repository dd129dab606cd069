// Who hears of a session's connection, disconnection and notifications: the session
// manager, which answers the login and forwards notifications to the page.
#pragma once

#include <string>

namespace gw {

class Session;

// One notification received from the platform: a complete platform XML message and the
// library's accompanying value (not used by the gateway).
struct SessionNotification {
  std::string text;
  int value = 0;
};

class SessionHandler {
 public:
  // Called on the session thread. error 0: connected; otherwise the failure code.
  virtual void on_connect_result(Session& session, int error) = 0;
  virtual void on_disconnect(Session& session, int error) = 0;
  virtual void on_notify(Session& session, const SessionNotification& notification) = 0;

 protected:
  ~SessionHandler() = default;
};

}  // namespace gw
