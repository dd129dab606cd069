#include "session/session.h"

#include <algorithm>

#include "core/ids.h"
#include "gwcommands/log_text.h"
#include "text/secrets.h"

namespace gw {

namespace {

// Platform texts in a log: secrets and session ids masked; the device's register request
// not at all.
std::string loggable(const std::string& text) { return text::mask_ids(loggable_platform_text(text)); }

}  // namespace

Session::Session(int kind) : kind_(kind), id_(make_id()), created_(std::chrono::steady_clock::now()) {}

Session::~Session() = default;

std::string Session::log_prefix() const { return object_prefix("session", this, id_); }

bool Session::hold_more(std::size_t bytes) { return !charge_ || charge_.grow_to(charge_.bytes() + bytes); }

void Session::hold_less(std::size_t bytes) {
  if (charge_) charge_.shrink_to(charge_.bytes() - std::min(bytes, charge_.bytes()));
}

int Session::hold_hook(void* context, long long bytes) {
  auto* session = static_cast<Session*>(context);
  if (bytes >= 0) return session->hold_more(static_cast<std::size_t>(bytes)) ? 0 : 1;
  session->hold_less(static_cast<std::size_t>(-bytes));
  return 0;
}

int Session::open() {
  log_debug("Session::open..");
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    refusing_ = false;
  }
  closed_ = false;
  return 0;
}

int Session::close() {
  log_debug("Session::close..");
  ended_ = true;
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    refusing_ = true;
  }
  // The slots stay in their map: a sink destroyed after this still finds its own there and
  // waits for a delivery the session thread may have in progress.
  fail_all_requests(-1);
  std::lock_guard<std::mutex> lock(inflight_mutex_);
  forget_.clear();  // the library goes with the session; nothing left to tell it
  return 0;
}

int Session::send_request(std::unique_ptr<PlatformRequest> request, VyCmdRspSink* sink, int kind) {
  if (!request) return -1;
  SessionRequest entry{std::move(request), nullptr, kind};
  if (sends_on_any_thread_i() && state_.load() == SessionState::Running) {
    // Never waited for: a pass that holds the library sends the request itself right after.
    std::unique_lock<std::recursive_mutex> step(step_mutex_, std::try_to_lock);
    if (step.owns_lock() && state_.load() == SessionState::Running) {
      const Wait before = wait_i();
      bool refused = false;
      const int taken = send_at_once(entry, sink, refused);
      if (taken < 0) return -1;
      if (taken == 0) {
        // The session thread sleeps on what the library asked for after its last run; it is
        // woken only when this send changed that (output left for the socket to take, work
        // that falls due earlier) or a refusal waits for its delivery.
        const bool tell = refused || !still_covered(before, wait_i());
        step.unlock();
        if (tell) {
          wake_pending_ = true;
          if (wake_) wake_();
        }
        return 0;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // A closed session is never run again: a request queued now would wait forever.
    if (refusing_) return -1;
    entry.slot = slot_for(sink);
    queue_.push_back(std::move(entry));
  }
  wake_pending_ = true;
  if (wake_) wake_();
  return 0;
}

std::shared_ptr<ResponseSlot> Session::slot_for(VyCmdRspSink* sink) {
  if (!sink) return nullptr;
  auto& held = slots_[sink];
  if (!held) held = std::make_shared<ResponseSlot>(sink);
  return held;
}

int Session::send_at_once(SessionRequest& entry, VyCmdRspSink* sink, bool& refused) {
  // As send_one: the in-flight mutex is held from the check of the queue until the entry
  // is in the map, so that a cancel or a close finds it in one place or the other, and the
  // answer, however soon it comes, is polled only once the entry is there.
  std::lock_guard<std::mutex> inflight(inflight_mutex_);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (refusing_) return -1;
    // Requests queued before it leave first.
    if (!queue_.empty()) return 1;
    entry.slot = slot_for(sink);
  }
  int ret = send_request_i(*entry.request);
  if (ret == 0) ret = enter_inflight(entry);
  if (ret != 0) {
    refused_.emplace_back(std::move(entry), ret);
    refused = true;
  }
  return 0;
}

bool Session::still_covered(const Wait& before, const Wait& after) {
  if (after.pace != before.pace || after.fd != before.fd || after.events != before.events) return false;
  // A back end that cannot tell its timers is run on every pass anyway.
  if (before.due_ms < 0) return true;
  // Both count from their own reading of the clock: the later one is a little less for the
  // same moment, and the manager's grid of timers is far coarser than this margin.
  constexpr int kClockSlackMs = 2;
  return after.due_ms >= 0 && after.due_ms + kClockSlackMs >= before.due_ms;
}

Wait Session::next_wait() {
  Wait wait = wait_i();
  if (state_.load() == SessionState::Running) {
    if (more_notifications_) wait.pace = Wait::Pace::Now;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!queue_.empty()) wait.pace = Wait::Pace::Now;
  }
  return wait;
}

Wait Session::wait_i() {
  if (state_.load() != SessionState::Running) return Wait::soon();
  std::lock_guard<std::mutex> lock(inflight_mutex_);
  return inflight_.empty() && forget_.empty() ? Wait::idle() : Wait::soon();
}

void Session::cancel_requests(VyCmdRspSink* sink) {
  if (!sink) return;
  std::shared_ptr<ResponseSlot> slot;
  std::deque<SessionRequest> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    auto held = slots_.find(sink);
    if (held != slots_.end()) {
      slot = std::move(held->second);
      slots_.erase(held);
    }
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->slot && it->slot->sink() == sink) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed before anything else: an entry already taken out for its delivery, on any
  // thread, now delivers nothing, and one in progress is waited for here, under no lock of
  // the session.
  if (slot) slot->cancel();
  bool forgotten = false;
  std::vector<std::pair<SessionRequest, int>> refused;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (it->first.slot && it->first.slot->sink() == sink) {
        refused.push_back(std::move(*it));
        it = refused_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (it->second.slot && it->second.slot->sink() == sink) {
        forget_.push_back(std::move(it->second.request));
        it = inflight_.erase(it);
        forgotten = true;
      } else {
        ++it;
      }
    }
  }
  // The library is told to forget them on a pass of their own, not at the session's next
  // timer, which may be seconds away.
  if (forgotten) {
    wake_pending_ = true;
    if (wake_) wake_();
  }
}

void Session::deliver(SessionRequest& entry, int error) {
  if (entry.slot && entry.request) entry.slot->deliver(error, *entry.request, entry.kind);
}

void Session::fail_all_requests(int error) {
  // Refusals waiting for their delivery first (they keep their code), then the queued
  // entries, then the in-flight ones in transaction order, all taken out before any is
  // delivered: a sink that cancels from inside its delivery has closed its slot, so its
  // later entries deliver nothing.
  std::vector<std::pair<SessionRequest, int>> failed;
  {
    std::lock_guard<std::mutex> inflight(inflight_mutex_);
    for (auto& refused : refused_) failed.push_back(std::move(refused));
    refused_.clear();
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      for (auto& entry : queue_) failed.emplace_back(std::move(entry), error);
      queue_.clear();
    }
    for (auto& [trans_id, entry] : inflight_) failed.emplace_back(std::move(entry), error);
    inflight_.clear();
  }
  for (auto& [entry, code] : failed) deliver(entry, code);
}

void Session::deliver_refused() {
  std::vector<std::pair<SessionRequest, int>> refused;
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    if (refused_.empty()) return;
    refused.swap(refused_);
  }
  for (auto& [entry, code] : refused) deliver(entry, code);
}

int Session::fail(int error) {
  state_ = SessionState::Failed;
  if (handler_) handler_->on_disconnect(*this, error);
  return -1;
}

int Session::run() {
  std::lock_guard<std::recursive_mutex> step(step_mutex_);
  switch (state_.load()) {
    case SessionState::Create: {
      int ret = create_i();
      if (ret == 0) {
        state_ = SessionState::Connecting;
        return 0;
      }
      last_error_ = ret;
      log_error("Session::task create_i failed! ret=%d", ret);
      if (handler_) handler_->on_connect_result(*this, ret);
      return fail(ret);
    }
    case SessionState::Connecting: {
      int ret = get_connect_status_i();
      if (ret == 0) {
        state_ = SessionState::Running;
        if (handler_) handler_->on_connect_result(*this, 0);
        return 0;
      }
      if (ret == 1) return 0;
      last_error_ = ret;
      log_error("Session::task getConnectStatus_i failed! ret=%d", ret);
      if (handler_) handler_->on_connect_result(*this, ret);
      return fail(ret);
    }
    case SessionState::Running: {
      more_notifications_ = false;
      deliver_refused();
      int ret = run_i();
      if (ret == 1) return 0;
      if (ret != 0) {
        last_error_ = ret;
        log_error("Session::run failed! ret=%d", ret);
        return fail(ret);
      }
      forget_cancelled();
      send_one();
      // Asked after the steps above, which may have received something. A back end whose
      // receive calls each step its connection would otherwise read an empty socket once
      // per call.
      if (!messages_waiting_i()) return 0;
      bool notify_failed = false;
      drain_notifications(notify_failed);
      poll_responses();
      return notify_failed ? fail(last_error_.load()) : 0;
    }
    case SessionState::Failed:
      fail_all_requests(-1);
      return -1;
    default:
      return 0;
  }
}

void Session::forget_cancelled() {
  std::vector<std::unique_ptr<PlatformRequest>> gone;
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    gone.swap(forget_);
  }
  for (auto& request : gone) cancel_request_i(*request);
}

void Session::drain_notifications(bool& failed) {
  int count = 0;
  std::size_t bytes = 0;
  for (;;) {
    if (count >= kTurnNotifications || bytes >= kTurnNotificationBytes) {
      more_notifications_ = true;
      return;
    }
    std::unique_ptr<SessionNotification> notification;
    int ret = recv_notify_i(notification);
    if (ret == 0) {
      ++count;
      if (notification) bytes += notification->text.size();
      if (notification && handler_) handler_->on_notify(*this, *notification);
      continue;
    }
    if (ret != 1) {
      last_error_ = ret;
      log_error("Session::task recvNotifyNOBlock_i failed! ret=%d", ret);
      failed = true;
    }
    return;
  }
}

void Session::send_one() {
  SessionRequest entry;
  int ret = 0;
  {
    // Held from the moment the entry leaves the queue until it is in the map, so that a
    // cancel_requests of its sink finds it in one or the other.
    std::lock_guard<std::mutex> inflight(inflight_mutex_);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    ret = send_request_i(*entry.request);
    if (ret == 0) ret = enter_inflight(entry);
  }
  // A refused (or unusable) request is answered outside the locks.
  if (ret != 0) deliver(entry, ret);
}

int Session::enter_inflight(SessionRequest& entry) {
  const PlatformRequest& r = *entry.request;
  if (vylog_debug_on(vylog_logger())) {  // the masked copies only for a line that is written
    log_debug("Session::run send_request_i ok.  trans_id=%d, dstType=%d, dstID=%s, req=%s",
              static_cast<int>(r.trans_id), r.dst_type, r.dst_id.c_str(), loggable(r.request).c_str());
  }
  std::uint32_t trans_id = r.trans_id;
  auto [it, inserted] = inflight_.try_emplace(trans_id, std::move(entry));
  if (!inserted) {
    // The library reused a transaction id still awaited: the answer could not be told
    // apart, so the newcomer fails rather than silently replacing the other.
    log_error("Session::run duplicate trans_id=%d", static_cast<int>(trans_id));
    return -1;
  }
  return 0;
}

void Session::poll_responses() {
  // Answered entries leave the map under the lock and are delivered, in transaction order,
  // after it is released.
  std::vector<std::pair<SessionRequest, int>> answered;
  {
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    for (auto it = inflight_.begin(); it != inflight_.end() && !closed_.load();) {
      int ret = recv_response_i(*it->second.request);
      if (ret == 1) {
        ++it;
        continue;
      }
      if (ret == 0 && vylog_debug_on(vylog_logger())) {
        log_debug("Session::run recv_response_i ok.  trans_id=%d, rsp=%s", static_cast<int>(it->first),
                  loggable(it->second.request->response).c_str());
      }
      answered.emplace_back(std::move(it->second), ret);
      it = inflight_.erase(it);
    }
  }
  for (auto& [entry, ret] : answered) deliver(entry, ret);
}

int Session::send_request_i(PlatformRequest&) { return -1; }
int Session::recv_response_i(PlatformRequest&) { return -1; }
int Session::cancel_request_i(PlatformRequest&) { return 0; }
int Session::send_notify_i(const SessionNotification&) { return 0; }
int Session::recv_notify_i(std::unique_ptr<SessionNotification>& out) {
  out.reset();
  return 1;
}

}  // namespace gw
