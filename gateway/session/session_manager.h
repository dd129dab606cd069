// Owns every session, runs them on the session thread and keeps the map of sessions
// whose page has not yet opened its WebSocket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/task.h"
#include "session/session.h"

namespace gw {

// Makes the session of one login platform (1 client, 2 device). 0 with `out` set, or
// an error code for the login's reply.
using SessionFactory = std::function<int(const LoginParams& login, std::shared_ptr<Session>& out)>;

class SessionManager : public Task {
 public:
  SessionManager();
  ~SessionManager() override;

  // Registers the maker of sessions for a login platform; replaces an earlier one.
  void set_session_factory(int platform, SessionFactory factory);
  // -1104 when no maker is registered for the platform; otherwise the maker's result.
  int create_session(const LoginParams& login, std::shared_ptr<Session>& out);

  void add_session(const std::shared_ptr<Session>& session);
  std::shared_ptr<Session> find_session(const std::string& id);
  void attach_websocket(const std::string& id);
  // Takes the session out of both maps; it is closed and destroyed when the last holder
  // lets go of it.
  void remove_session(const std::string& id);

 protected:
  int run(int& sleep_ms) override;

 private:
  // Lock discipline: mutex_ guards the maps and the factories only; it is never held
  // while a session runs, is closed or destroyed, or while any callback is made.
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Session>> awaiting_ws_;
  std::map<int, SessionFactory> factories_;
};

}  // namespace gw
