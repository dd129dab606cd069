// What the session manager tells the page's side (the HTTP server, through the gateway):
// the answer to a waiting login, the platform's notifications, and that a session has gone.
// Called on the session thread or on whichever thread removes a session.
#pragma once

#include <string>

#include "api/page.h"

namespace gw {

class SessionListener : public EventSink {
 public:
  // Status 200 with the API's header block to every login request still waiting for this
  // session; nothing when none waits any more.
  virtual void send_login_reply(const std::string& session_id, std::string body) = 0;
  // The session has been removed: on the HTTP thread its plays and downloads go and its
  // WebSocket, if any, is closed.
  virtual void end_session(const std::string& token) = 0;

 protected:
  ~SessionListener() = default;
};

}  // namespace gw
