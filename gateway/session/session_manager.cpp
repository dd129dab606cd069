#include "session/session_manager.h"

#include <vector>

#include "core/redact.h"

namespace gw {

namespace {

// The page must open its WebSocket within this time of the login.
constexpr auto kAttachLimit = std::chrono::seconds(15);
constexpr int kSleepMs = 10;
constexpr int kIdleSleepMs = 100;

}  // namespace

SessionManager::SessionManager() = default;

SessionManager::~SessionManager() { stop(); }

void SessionManager::set_session_factory(int platform, SessionFactory factory) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  factories_[platform] = std::move(factory);
}

int SessionManager::create_session(const LoginParams& login, std::shared_ptr<Session>& out) {
  SessionFactory factory;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = factories_.find(login.platform);
    if (it == factories_.end()) return -1104;
    factory = it->second;
  }
  return factory(login, out);
}

void SessionManager::add_session(const std::shared_ptr<Session>& session) {
  VYLOG_DEBUG(vylog_logger(), "SessionManager::add_session.. session_id=%s",
              redact_token(session->id()).c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sessions_[session->id()] = session;
    awaiting_ws_[session->id()] = session;
  }
  wake();  // the new session starts now, not after an idle pause
}

std::shared_ptr<Session> SessionManager::find_session(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::attach_websocket(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  awaiting_ws_.erase(id);
}

void SessionManager::remove_session(const std::string& id) {
  VYLOG_DEBUG(vylog_logger(), "SessionManager::remove_session.. session_id=%s",
              redact_token(id).c_str());
  std::shared_ptr<Session> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      gone = std::move(it->second);
      sessions_.erase(it);
    }
    awaiting_ws_.erase(id);
  }
  // Closing fails the session's requests; that must happen outside the manager mutex.
  if (gone) gone->close();
}

int SessionManager::run(int& sleep_ms) {
  std::vector<std::shared_ptr<Session>> snapshot;
  std::vector<std::string> expired;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Without sessions the thread only waits for add_session to wake it.
    sleep_ms = sessions_.empty() ? kIdleSleepMs : kSleepMs;
    snapshot.reserve(sessions_.size());
    for (auto& [id, session] : sessions_) snapshot.push_back(session);
    for (auto& [id, session] : awaiting_ws_) {
      if (now - session->created() > kAttachLimit) expired.push_back(id);
    }
  }
  std::vector<std::string> failed;
  for (auto& session : snapshot) {
    if (session->run() != 0) failed.push_back(session->id());
  }
  snapshot.clear();
  failed.insert(failed.end(), expired.begin(), expired.end());
  for (auto& id : failed) {
    VYLOG_DEBUG(vylog_logger(), "Session is timeout!!! session_id=%s", redact_token(id).c_str());
    remove_session(id);
  }
  return 0;
}

}  // namespace gw
