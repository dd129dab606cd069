// Owns every session, runs them on the session thread, answers the pending login once a
// session has connected, forwards notifications to the page's WebSocket, and removes
// sessions that failed or whose page never attached its WebSocket. A pass runs only the
// sessions that have something to do (a request queued or cancelled, their socket ready,
// their back end's timer due, or a back end that can only be asked again), so that idle
// sessions cost nothing between their keepalives; the thread then sleeps until a request
// is queued, a platform socket is ready, the first timer falls due, a session that can
// only be asked again needs its short interval, or the slow tick comes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/poll_set.h"
#include "core/shares.h"
#include "core/task.h"
#include "session/session.h"
#include "session/session_handler.h"
#include "session/session_listener.h"

namespace gw {

// Makes the session of one login platform (1 client, 2 device). 0 with `out` set, or
// an error code for the login's reply.
using SessionFactory = std::function<int(const LoginParams& login, std::shared_ptr<Session>& out)>;

class SessionManager : public Task, public SessionHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The page must attach its WebSocket within this time of the login.
  static constexpr std::chrono::seconds kAttachLimit{15};
  // Sessions at once; of those, the sessions of one requester (a page's origin, see
  // core/shares.h), and those of one requester logged in to one platform host (its address,
  // whatever the port or the spelling): any page may log in to platforms of its own, and
  // however many it holds, the user's page must still find room, on its own platform's host
  // too. A session counts from its login until it is removed: connecting, or waiting for its
  // WebSocket, it holds its place.
  static constexpr std::size_t kMaxSessions = shares::kSessions;
  static constexpr std::size_t kMaxRequesterSessions = shares::kRequesterSessions;
  static constexpr std::size_t kMaxPlatformSessions = shares::kPlatformSessions;

  // `listener` hears of login answers, notifications and removed sessions; it must outlive
  // the manager.
  explicit SessionManager(SessionListener& listener);
  // Stops the thread; sessions still registered are closed (their requests fail with -1)
  // and their library instances deleted.
  ~SessionManager() override;

  // The gateway's memory total that sessions are charged to (none: nothing is charged).
  // Set before the first login; it must outlive the manager.
  void set_budget(MemoryBudget* budget) { budget_ = budget; }
  // Registers the maker of sessions for a login platform; replaces an earlier one.
  void set_session_factory(int platform, SessionFactory factory);
  // -1104 when no maker is registered for the platform; -1 when kMaxRequesterSessions of
  // the login's requester, or kMaxPlatformSessions of its requester on the login's platform
  // host, are registered; otherwise the maker's result. The host is the address the login
  // names (platform_host_key); a name that needs a name server counts as itself until its
  // sessions have connected, and from then on by the address they reached. A local program
  // (empty requester) has no share of its own. When kMaxSessions are registered, a
  // requester below an even share of them is let in and the newest session of the
  // requester holding most is removed as a failed one (shares::admit); any other gets -1.
  // -1 too when the login's requester has no room left in its memory share for a session.
  // HTTP thread (the login route).
  int create_session(const LoginParams& login, std::shared_ptr<Session>& out);
  // The monotonic clock of the attach limit; tests replace it. Set before the thread runs.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // The short pass interval (a session that can only be asked again) and the slow tick (no
  // session needs anything but its timers); tests and benchmarks stretch them.
  void set_intervals(std::chrono::milliseconds soon, std::chrono::milliseconds idle) {
    soon_ms_ = static_cast<int>(soon.count());
    idle_ms_ = static_cast<int>(idle.count());
  }
  // Passes made so far, and session runs in them (any thread).
  std::uint64_t passes() const { return passes_.load(); }
  std::uint64_t steps() const { return steps_.load(); }

  void add_session(const std::shared_ptr<Session>& session);
  std::shared_ptr<Session> find_session(const std::string& id);
  void attach_websocket(const std::string& id);
  // Takes the session out of both maps and closes it at once: its queued and in-flight
  // requests fail with -1, a login still waiting gets the error reply, and the listener is
  // told that it has ended (its plays, downloads and WebSocket go on the HTTP thread). Its library instance is
  // deleted on the session thread; the object goes with its last holder.
  void remove_session(const std::string& id);

  void on_connect_result(Session& session, int error) override;
  void on_disconnect(Session& session, int error) override;
  void on_notify(Session& session, const SessionNotification& notification) override;

  // One pass of the session thread; public for tests that drive the manager without its
  // thread.
  int run(int& sleep_ms) override;

 private:
  struct Awaiting {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  // Whose a registered session is, as the shares count it.
  struct Place {
    std::string requester;
    std::string host;        // platform_host_key, then the address it connected to
    std::uint64_t turn = 0;  // shares::next_turn when it was added: the newest goes first
  };
  // The id of the newest session of `requester`, or empty. Callers hold mutex_.
  std::string newest_session_locked(const std::string& requester) const;
  void retire_backends();
  // Session thread: counts the session by the address its socket reached, once connected.
  void learn_host(Session& session);

  SessionListener& listener_;
  MemoryBudget* budget_ = nullptr;  // set before the first login
  Clock clock_;
  std::atomic<int> soon_ms_{10};
  std::atomic<int> idle_ms_{1000};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> steps_{0};
  // The session thread's own: the sessions' sockets, and those found ready by a pass.
  PollSet poll_set_;
  std::vector<int> ready_;
  // Lock discipline: mutex_ guards the maps, the tallies, the retired list and the factories
  // only. It is a leaf: never held while a session runs, is closed, cancelled or destroyed,
  // nor while any callback is made.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, Awaiting> awaiting_ws_;
  std::map<std::string, Place> places_;  // by session id, for every session in sessions_
  shares::Tally requester_sessions_;
  shares::Tally host_sessions_;  // by requester and host (host_place)
  // Removed sessions whose library instance the session thread still has to delete.
  std::vector<std::shared_ptr<Session>> retired_;
  std::map<int, SessionFactory> factories_;
};

}  // namespace gw
