// The gateway's four long-lived objects and the order they start and stop in. The
// program's entry makes one Gateway; tests make their own. Each collaborator is handed what
// it needs when it is made: the session manager a listener on the page's side (this object,
// which passes login replies, notifications and ended sessions on to the HTTP server), the
// play manager an event sink for PlayEvent texts (this object again), and the HTTP server
// the three managers it routes to.
#pragma once

#include <string>

#include "core/memory_budget.h"
#include "download/download_manager.h"
#include "http/http_server.h"
#include "httpkit/httpkit.h"
#include "play/play_manager.h"
#include "session/session_listener.h"
#include "session/session_manager.h"

namespace gw {

class Gateway final : public SessionListener {
 public:
  // Nothing runs yet; `port` 0 takes any free port (see http().local_port()).
  explicit Gateway(int port, httpkit::Limits limits = {});
  // Stops whatever still runs, then the members go in the shut-down order: HTTP server,
  // play manager, download manager, session manager.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Opens the listener on http://ADDRESS:PORT: 0, or -1 after the server's two error lines.
  int listen(const std::string& address);
  // Starts the worker threads: play, download, session, then HTTP.
  void open();
  // Stops and joins them: HTTP first (it calls into the managers), the session thread last
  // (handlers, plays and downloads queue requests on sessions). Harmless when not running.
  void stop();

  SessionManager& sessions() { return sessions_; }
  PlayManager& plays() { return plays_; }
  DownloadManager& downloads() { return downloads_; }
  HttpServer& http() { return http_; }
  MemoryBudget& budget() { return budget_; }

  // SessionListener and EventSink, any thread: handed on to the HTTP server.
  void send_login_reply(const std::string& session_id, std::string body) override;
  void end_session(const std::string& token) override;
  void send_ws_text(const std::string& token, std::string text) override;
  void media_ready() override;

 private:
  // Members are destroyed in the reverse of this order, which is the shut-down's order.
  // The memory total outlives everything charged to it.
  MemoryBudget budget_;
  SessionManager sessions_;
  DownloadManager downloads_;
  PlayManager plays_;
  HttpServer http_;
};

}  // namespace gw
