// The gateway's side of one login of the page to the platform: the login data, the queue
// of outgoing platform requests, the requests sent and awaiting their answer, and the
// state machine that creates, connects and drives the back-end (client or device
// session, which implement the hooks ending in _i).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/poll_set.h"
#include "core/wait.h"
#include "core/memory_budget.h"
#include "session/platform_request.h"
#include "session/response_slot.h"
#include "session/rsp_sink.h"
#include "session/session_handler.h"
#include "vylog/vylog.h"

namespace gw {

// What the login route hands to a new session.
struct LoginParams {
  std::string address;
  int port = 9988;
  std::string user;
  std::string password;  // never logged
  std::string epid = "system";
  bool fixed_address = false;
  int platform = 1;
  std::string puid;
  // Who asked for the login, as the browser marks the request: the page's origin, the
  // cross-site loads without one together, or empty for a local program. Shares of what
  // the gateway may hold are kept by it.
  std::string requester;
};

// The steps of a session's life; a failed session is removed and never runs again.
enum class SessionState { Create = 1, Connecting = 2, Running = 3, Failed = 5 };

class Session : public Logable {
 public:
  enum Kind { kClient = 1, kDevice = 2 };
  // What one run hands on of the notifications received at most, in number and in bytes
  // (a notification larger than the byte figure still goes whole): a platform that floods
  // its session would otherwise keep the session thread, and every other session waiting.
  // The rest waits for the session's next run, which the next pass gives it at once.
  static constexpr int kTurnNotifications = 32;
  static constexpr std::size_t kTurnNotificationBytes = 256 * 1024;

  // The id comes from make_id(); it is empty when no identifier could be made, and such
  // a session must not be used (the login refuses it).
  explicit Session(int kind);
  // A back-end's own destructor calls its desctroy_i (which is harmless when the library
  // instance is already gone): the base cannot reach the back-end any more.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int kind() const { return kind_; }
  const std::string& id() const { return id_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  SessionState state() const { return state_.load(); }
  int last_error() const { return last_error_.load(); }

  void set_login(const LoginParams& login) { login_ = login; }
  const LoginParams& login() const { return login_; }
  // What the session is charged to its requester's memory share; it goes with the
  // session. Set by the session manager before the session is shared.
  void hold_charge(MemoryBudget::Charge charge) { charge_ = std::move(charge); }
  // What the back end's library holds for the session (the platform's messages waiting to
  // be taken, the requests queued to it), charged beside the session's own part to the same
  // requester before the library allocates it: true with `bytes` more charged, false with
  // nothing charged past the requester's share or the total. Called by the library under
  // its own lock, which serialises them. A session charged nothing (no budget) holds freely.
  bool hold_more(std::size_t bytes);
  void hold_less(std::size_t bytes);
  // The two as the hold hook of a C library (context: the Session*): bytes > 0 asks for
  // more (0 charged, 1 refused), bytes < 0 gives back (0).
  static int hold_hook(void* context, long long bytes);

  // 1 until a client session learns otherwise from the platform.
  int platform_user() const { return platform_user_.load(); }
  void set_platform_user(int flag) { platform_user_ = flag; }
  int priority() const { return priority_.load(); }
  void set_priority(int priority) { priority_ = priority; }
  // What a ComReq of this session carries: its priority and EPID.
  RequestOrigin origin() const { return RequestOrigin{priority(), login_.epid}; }

  // The login's JSONP callback name (already checked by the HTTP server), empty for JSON.
  const std::string& jsonp_name() const { return jsonp_name_; }
  void set_jsonp_name(const std::string& name) { jsonp_name_ = name; }

  // Set once, before the session first runs.
  void set_handler(SessionHandler* handler) { handler_ = handler; }
  // Set once, before any other thread sees the session: called (on the queueing thread,
  // under no lock of the session) after every request queued, so that the session thread
  // sends it at once instead of at its next pass, and after a request sent by its caller
  // whose send changed what the session thread must wait for.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Held by whoever drives the back end's library: the session thread for each run (taken
  // by run() itself) and for deleting the instance, a thread that sends its own request
  // (try-locked, see send_request).
  std::unique_lock<std::recursive_mutex> hold_steps() { return std::unique_lock<std::recursive_mutex>(step_mutex_); }
  // After a pass, on the session thread: what the next pass waits for. At once while
  // requests wait in the queue (one leaves per pass), still naming the back end's socket
  // so that its watch stays as it is; otherwise what the back end says.
  Wait next_wait();
  // Session thread: whether a request was queued or cancelled since the last call, which
  // the next pass must see even when the back end has nothing to report.
  bool take_wake() { return wake_pending_.exchange(false); }
  // Session thread: the last run stopped at its turn's bound with notifications perhaps
  // still held by the back end. Its socket is then not reported ready (socket_ready_i)
  // until they are taken: a back end that reads whatever its socket holds would otherwise
  // hold more and more for a platform that sends faster than its page takes, while the
  // platform, unread, is held back by the connection itself.
  bool notifications_waiting() const { return more_notifications_; }
  // The session thread's own, read and written only by the session manager's passes: what
  // the session waited for after its last run (a new session runs at once) and when its
  // back end's timer falls due.
  struct Schedule {
    Wait wait = Wait::now();
    std::chrono::steady_clock::time_point due{};
    PollSet::Entry poll;      // its socket in the manager's set
    bool host_known = false;  // the address its socket reached is counted
  };
  Schedule& schedule() { return schedule_; }

  virtual int open();
  // Fails every queued and in-flight request with -1 (exactly once each) and refuses
  // requests from then on. No library call is made.
  virtual int close();
  // Set by close(), never cleared: the session has gone, and work entered for it from then
  // on is refused. Whoever sweeps a session's work does so after closing it, and whoever
  // enters work reads this under the lock of that sweep, so that no work outlives it.
  bool ended() const { return ended_.load(); }
  // One pass on the session thread: 0 to stay, -1 to be removed.
  virtual int run();

  // Appends the request to the queue; `sink` hears the outcome exactly once unless it
  // cancels first. 0, or -1 (nothing queued, nobody called) once the session is closed.
  // While the session runs and nothing is queued, a back end that allows it is handed the
  // request at once by the calling thread (when no pass is driving the library just then):
  // the session thread then wakes only for the answer. The outcome still reaches the sink
  // on the session thread, a refusal of the library included.
  int send_request(std::unique_ptr<PlatformRequest> request, VyCmdRspSink* sink, int kind);
  // Drops every queued and in-flight request of `sink` without calling it; returns only
  // when no delivery to `sink` is in progress, and none follows (its slot is closed). Must
  // not be called while holding a lock that the sink's on_response takes. A request the
  // sink queues afterwards is delivered again.
  void cancel_requests(VyCmdRspSink* sink);

  // The back-end hooks. The defaults are a back-end without a library: it connects at once
  // and refuses every request with -1.
  virtual int create_i() { return 0; }
  // Deletes the library instance if there is one; 0.
  virtual int desctroy_i() { return 0; }
  // 0 connected, 1 still connecting, otherwise the failure code.
  virtual int get_connect_status_i() { return 0; }
  // 0 or 1 fine, otherwise the failure code.
  virtual int run_i() { return 0; }
  // Hands the request text to the library and sets its transaction id: 0 sent, 1 no room,
  // otherwise the failure code.
  virtual int send_request_i(PlatformRequest& request);
  // 0 the response text is stored, 1 not yet, otherwise the failure code.
  virtual int recv_response_i(PlatformRequest& request);
  // The library forgets the transaction; 0.
  virtual int cancel_request_i(PlatformRequest& request);
  // Whether send_request_i may be called by the thread that queues a request, under the
  // session's step lock; the other hooks stay on the session thread. The default keeps
  // every send on the session thread.
  virtual bool sends_on_any_thread_i() const { return false; }
  // Whether the receive calls below may find something: a message received, a request's
  // time-out due, or a back end that cannot tell (the default). False lets a pass skip them.
  virtual bool messages_waiting_i() { return true; }
  // Before a run, on the session thread: the socket of wait_i was found ready, or the
  // manager cannot tell (it does not watch it). A back end that skips reading a socket it
  // found drained reads it again after this.
  virtual void socket_ready_i() {}
  // What the back end's next step waits for: its socket, or a short pass interval when it
  // has no way to tell. The default (no library) polls again soon while connecting or
  // while requests are in flight, and is idle otherwise.
  virtual Wait wait_i();
  // The gateway never sends notifications.
  virtual int send_notify_i(const SessionNotification& notification);
  // 0 with `out` set, 1 none, otherwise the failure code.
  virtual int recv_notify_i(std::unique_ptr<SessionNotification>& out);

 protected:
  struct SessionRequest {
    std::unique_ptr<PlatformRequest> request;
    std::shared_ptr<ResponseSlot> slot;  // the sink's, shared by all its entries; may be null
    int kind = 0;
  };
  // Hands the outcome to the entry's slot, unless its sink cancelled. Callers hold no lock
  // of the session.
  static void deliver(SessionRequest& entry, int error);
  void fail_all_requests(int error);
  // Sends `entry` on the calling thread when nothing is queued before it: 0 when the entry
  // was taken (sent, or refused and kept for the session thread to deliver, `refused` set);
  // 1 with the entry untouched when it must be queued; -1 when the session refuses
  // requests. Caller holds step_mutex_.
  int send_at_once(SessionRequest& entry, VyCmdRspSink* sink, bool& refused);
  // Whether what the session thread waits for (taken before a send on another thread)
  // still covers the back end's wait after it.
  static bool still_covered(const Wait& before, const Wait& after);
  std::shared_ptr<ResponseSlot> slot_for(VyCmdRspSink* sink);

  // Lock discipline: step_mutex_ (recursive) is held by whoever calls the back end's library:
  // the session thread across a whole run and while it deletes the instance; another thread
  // only try-locks it, to send its own request, and never waits for it; the sender calls
  // no sink under it. It comes first: inflight_mutex_ and queue_mutex_ are taken inside
  // it, never the other way round. A run delivers with it held, so a sink's on_response
  // may queue on the same session (the lock is recursive) but must not wait for another
  // thread that needs it (none does: only the session thread blocks on it).
  // The one nesting below it is inflight_mutex_ first, queue_mutex_ inside (a queued
  // entry moving to the in-flight map, so that a cancel finds it in one or the other).
  // Both are plain mutexes, never held while a sink is called: a delivery takes its entry
  // out under them and calls the entry's slot after releasing them, and the slot is what
  // makes a cancel wait for a delivery in progress and stop every later one. A sink may
  // therefore queue or cancel from inside its own delivery. The back end's hooks are called
  // under inflight_mutex_ (sending and polling responses) and must not reach back into the
  // session's queue or map.
  // queue_mutex_ is a leaf: nothing is called while it is held.
  std::mutex queue_mutex_;
  std::deque<SessionRequest> queue_;
  // The slot of each sink with requests queued since its last cancel, under queue_mutex_;
  // kept until that cancel (or the session's end), so that the cancel always finds it.
  std::map<VyCmdRspSink*, std::shared_ptr<ResponseSlot>> slots_;
  bool refusing_ = false;  // set by close(), under queue_mutex_
  std::recursive_mutex step_mutex_;
  std::mutex inflight_mutex_;
  std::map<std::uint32_t, SessionRequest> inflight_;
  // Requests the library refused when their caller sent them, with the code, under
  // inflight_mutex_: delivered by the session thread's next run.
  std::vector<std::pair<SessionRequest, int>> refused_;
  // Cancelled in-flight requests the library is told to forget on the next pass.
  std::vector<std::unique_ptr<PlatformRequest>> forget_;

  // While set no response is polled: from construction to open, and after close.
  std::atomic<bool> closed_{true};
  std::atomic<bool> ended_{false};

 private:
  int fail(int error);
  // Takes the notifications received, up to the turn's bound (more_notifications_ set when
  // it stopped there).
  void drain_notifications(bool& failed);
  void send_one();
  void deliver_refused();
  // Enters a sent entry in the in-flight map, under inflight_mutex_: 0, or -1 (entry kept).
  int enter_inflight(SessionRequest& entry);
  void poll_responses();
  void forget_cancelled();
  std::string log_prefix() const override;

  int kind_;
  std::string id_;
  std::chrono::steady_clock::time_point created_;
  std::atomic<SessionState> state_{SessionState::Create};
  std::atomic<int> last_error_{0};
  LoginParams login_;
  MemoryBudget::Charge charge_;  // set before the session is shared
  std::atomic<int> platform_user_{1};
  std::atomic<int> priority_{1};
  std::string jsonp_name_;
  SessionHandler* handler_ = nullptr;
  std::function<void()> wake_;
  std::atomic<bool> wake_pending_{false};
  // The last run stopped at its bound with notifications perhaps waiting: the next pass
  // runs the session again. Session thread.
  bool more_notifications_ = false;
  Schedule schedule_;
};

}  // namespace gw
