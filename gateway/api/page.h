// The two ways out to the page that the gateway's objects are given: the reply to one HTTP
// request, and a text on the session's WebSocket. The HTTP server sends both; any thread
// may call them (what comes from another thread is queued for the HTTP thread).
#pragma once

#include <string>

#include "httpkit/httpkit.h"

namespace gw {

class Replier {
 public:
  // The body is sent verbatim, never used as a format; nothing when the connection has gone.
  virtual void send_http_reply(httpkit::ConnId conn, int status, std::string headers, std::string body) = 0;

 protected:
  ~Replier() = default;
};

// Notifications, PlayEvent and DownlaodEvent texts for the session's WebSocket.
class EventSink {
 public:
  // A text message on the WebSocket of the session `token`; dropped when it has none.
  virtual void send_ws_text(const std::string& token, std::string text) = 0;
  // A play has queued media for its stream connection: the sender's next pass, which this
  // starts at once, takes it. Any thread.
  virtual void media_ready() {}

 protected:
  ~EventSink() = default;
};

}  // namespace gw
