#include "session/session_manager.h"

#include <algorithm>

#include "api/codes.h"
#include "api/replies.h"
#include "gwcommands/page_text.h"
#include "session/platform_address.h"
#include "text/secrets.h"

namespace gw {

namespace {

// A requester's place on a platform host: the sessions of each requester on a host count
// apart, so that no page fills the host of another's platform.
std::string host_place(const std::string& requester, const std::string& host) { return requester + '\n' + host; }

}  // namespace

SessionManager::SessionManager(SessionListener& listener)
    : listener_(listener), clock_([] { return std::chrono::steady_clock::now(); }) {
  use_poll_set(poll_set_);
}

SessionManager::~SessionManager() {
  stop();
  std::map<std::string, std::shared_ptr<Session>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(sessions_);
    awaiting_ws_.clear();
  }
  for (auto& [id, session] : left) {
    session->close();
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(session);
  }
  left.clear();
  // The thread has stopped: this thread is the only one left to drive the libraries.
  retire_backends();
}

void SessionManager::set_session_factory(int platform, SessionFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factories_[platform] = std::move(factory);
}

int SessionManager::create_session(const LoginParams& login, std::shared_ptr<Session>& out) {
  SessionFactory factory;
  const std::string host = host_place(login.requester, platform_host_key(login.address));
  for (;;) {
    std::string ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = factories_.find(login.platform);
      if (it == factories_.end()) return kErrMode;
      if (host_sessions_.of(host) >= kMaxPlatformSessions) return kErrNotFound;
      const shares::Admission room = shares::admit(requester_sessions_.holdings(), login.requester, 1, kMaxSessions,
                                                   shares::share_of(login.requester, kMaxRequesterSessions));
      if (room.kind == shares::Admission::Refuse) return kErrNotFound;
      if (room.kind == shares::Admission::Admit) {
        factory = it->second;
        break;
      }
      ended = newest_session_locked(room.victim);
      if (ended.empty()) return kErrNotFound;
    }
    // Its page is told as when a session fails: a login still waiting gets -1, every request
    // waiting on it -1, and its WebSocket closes with its plays and downloads.
    VYLOG_INFO(vylog_logger(),
               "SessionManager::create_session.. the sessions are full: the newest of the requester "
               "holding most ends. session_id=%s",
               text::short_id(ended).c_str());
    remove_session(ended);
  }
  // Charged before the session is made.
  MemoryBudget::Charge charge;
  if (budget_) {
    charge = budget_->charge(login.requester, MemoryBudget::kSessionBytes);
    if (!charge) return kErrNotFound;
  }
  const int ret = factory(login, out);
  if (ret == 0 && out) out->hold_charge(std::move(charge));
  return ret;
}

std::string SessionManager::newest_session_locked(const std::string& requester) const {
  const std::string* newest = nullptr;
  std::uint64_t turn = 0;
  for (const auto& [id, place] : places_) {
    if (place.requester == requester && place.turn > turn) {
      newest = &id;
      turn = place.turn;
    }
  }
  return newest ? *newest : std::string();
}

void SessionManager::add_session(const std::shared_ptr<Session>& session) {
  VYLOG_DEBUG(vylog_logger(), "SessionManager::add_session.. session_id=%s", text::short_id(session->id()).c_str());
  session->set_handler(this);
  // A request queued by any thread is sent by a pass that starts at once.
  session->set_wake([this] { wake(); });
  Place place{session->login().requester, platform_host_key(session->login().address), shares::next_turn()};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.count(session->id()) != 0) return;  // added once
    sessions_[session->id()] = session;
    awaiting_ws_[session->id()] = Awaiting{session, clock_()};
    requester_sessions_.add(place.requester);
    host_sessions_.add(host_place(place.requester, place.host));
    places_[session->id()] = std::move(place);
  }
  wake();  // the new session starts now, not after an idle pause
}

std::shared_ptr<Session> SessionManager::find_session(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionManager::attach_websocket(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  awaiting_ws_.erase(id);
}

void SessionManager::remove_session(const std::string& id) {
  VYLOG_DEBUG(vylog_logger(), "SessionManager::remove_session.. session_id=%s", text::short_id(id).c_str());
  std::shared_ptr<Session> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      gone = std::move(it->second);
      sessions_.erase(it);
    }
    awaiting_ws_.erase(id);
    if (auto place = places_.find(id); place != places_.end()) {
      requester_sessions_.remove(place->second.requester);
      host_sessions_.remove(host_place(place->second.requester, place->second.host));
      places_.erase(place);
    }
  }
  if (!gone) return;
  // Outside the mutex: closing delivers -1 to every sink still waiting.
  gone->close();
  // Answered only if the login is still waiting: its connection loses its label once it
  // has had its reply.
  const int code = gone->last_error() != 0 ? gone->last_error() : -1;
  listener_.send_login_reply(id, jsonp_wrap(gone->jsonp_name(), refused_body(code)));
  listener_.end_session(id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(std::move(gone));
  }
  wake();  // its library instance (and socket) goes now, on the session thread
}

void SessionManager::retire_backends() {
  std::vector<std::shared_ptr<Session>> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& session : retired) {
    // Closing its socket took it out of the set; forget() drops the record only, and never
    // takes out a number that another session registered after the library closed it.
    {
      // A thread still sending its own request on the closed session finishes first.
      auto step = session->hold_steps();
      session->desctroy_i();
    }
    poll_set_.forget(session->schedule().poll);
  }
}

void SessionManager::learn_host(Session& session) {
  Session::Schedule& entry = session.schedule();
  if (entry.host_known) return;
  // Whatever the login named (a name only a name server knows, say), the address its socket
  // reached is the host it holds a place on.
  const std::string host = peer_host_key(entry.wait.fd);
  if (host.empty()) return;
  entry.host_known = true;
  std::lock_guard<std::mutex> lock(mutex_);
  auto place = places_.find(session.id());
  if (place == places_.end() || place->second.host == host) return;
  host_sessions_.remove(host_place(place->second.requester, place->second.host));
  host_sessions_.add(host_place(place->second.requester, host));
  place->second.host = host;
}

void SessionManager::on_connect_result(Session& session, int error) {
  std::string text = error == 0 ? "{\"msg\": \"OK\",\"token\": \"" + session.id() + "\"}" : refused_body(error);
  listener_.send_login_reply(session.id(), jsonp_wrap(session.jsonp_name(), text));
}

void SessionManager::on_disconnect(Session&, int) {}

void SessionManager::on_notify(Session& session, const SessionNotification& notification) {
  // Dropped by the server when no WebSocket is attached for this session. A text message
  // that is not UTF-8 would make the browser close the page's WebSocket.
  listener_.send_ws_text(session.id(), page_text(notification.text));
}

int SessionManager::run(int& sleep_ms) {
  reset_waits();
  ++passes_;
  // Library instances of sessions removed since the last pass; none of them runs again.
  retire_backends();

  std::vector<std::shared_ptr<Session>> snapshot;
  std::vector<std::string> expired;
  const auto now = clock_();
  // The first attach limit still to come bounds the pause, so that it is kept to the
  // pass however long the tick.
  auto next_expiry = std::chrono::steady_clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(sessions_.size());
    for (auto& [id, session] : sessions_) snapshot.push_back(session);
    for (auto& [id, awaiting] : awaiting_ws_) {
      if (now - awaiting.since > kAttachLimit) {
        expired.push_back(id);
      } else {
        next_expiry = std::min(next_expiry, awaiting.since + kAttachLimit);
      }
    }
  }
  // Only the sessions with something to do run: a request queued or cancelled, their
  // socket ready, their back end's own timer due, or a pace that asks to be run again.
  // A back end that cannot tell its timers is run on every pass, as the slow tick bounds.
  // Timers are kept on a grid of the slow tick (at most a second): keepalives have seconds
  // to spare, and the sessions due in one step of it run in one pass and send together,
  // so that their answers come back together too, in a few wake-ups rather than one each.
  poll_set_.collect(ready_);
  wait_for(poll_set_.fd(), POLLIN);
  const auto grid = std::chrono::milliseconds(std::clamp(idle_ms_.load(), 1, 1000));
  std::vector<std::string> removed;
  int pause = idle_ms_.load();
  for (auto& session : snapshot) {
    Session::Schedule& entry = session->schedule();
    const bool woken = session->take_wake();
    const bool due = entry.wait.due_ms < 0 || now >= entry.due;
    const bool ready_socket = entry.wait.fd >= 0 && std::binary_search(ready_.begin(), ready_.end(), entry.wait.fd);
    if (woken || due || ready_socket || entry.wait.pace != Wait::Pace::Idle) {
      ++steps_;
      // A socket the set does not watch may be ready too: its back end reads it anyway.
      const bool watched = entry.wait.fd >= 0 && entry.poll.fd == entry.wait.fd;
      if ((ready_socket || !watched) && !session->notifications_waiting()) session->socket_ready_i();
      if (session->run() != 0) {
        removed.push_back(session->id());
        continue;
      }
      entry.wait = session->next_wait();
      learn_host(*session);
      if (entry.wait.due_ms >= 0) {
        // A millisecond over: the back end's clock counts whole milliseconds, and a run that
        // comes a fraction early finds nothing due and waits a whole step of the grid.
        const auto at = (now + std::chrono::milliseconds(entry.wait.due_ms + 1)).time_since_epoch();
        entry.due = std::chrono::steady_clock::time_point(((at + grid - std::chrono::nanoseconds(1)) / grid) * grid);
      }
    }
    const Wait& w = entry.wait;
    if (w.pace == Wait::Pace::Now) pause = 0;
    if (w.pace == Wait::Pace::Soon) pause = std::min(pause, soon_ms_.load());
    if (w.pace == Wait::Pace::Idle && w.due_ms >= 0) {
      // Rounded up: a pause that ends a millisecond early would only make an empty pass.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.due - now).count();
      pause = static_cast<int>(std::min<long long>(pause, std::max<long long>(left, 0)));
    }
    // The set wakes the pause for the watched sockets; one it cannot watch is polled here.
    if (!poll_set_.watch(entry.poll, w.fd, w.events)) wait_for(w.fd, w.events);
  }
  for (auto& id : expired) {
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) removed.push_back(id);
  }

  if (next_expiry != std::chrono::steady_clock::time_point::max()) {
    // Whole milliseconds past the limit, since the test is "more than".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_expiry - now).count() + 1;
    pause = static_cast<int>(std::min<long long>(pause, std::max<long long>(left, 0)));
  }
  sleep_ms = pause;
  snapshot.clear();

  for (auto& id : removed) {
    VYLOG_DEBUG(vylog_logger(), "Session is timeout!!! session_id=%s", text::short_id(id).c_str());
    remove_session(id);
  }
  return 0;
}

}  // namespace gw
