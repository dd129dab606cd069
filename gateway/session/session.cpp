#include "session/session.h"

#include "core/ids.h"

namespace gw {

Session::Session(int kind)
    : kind_(kind), id_(make_id()), created_(std::chrono::steady_clock::now()) {}

Session::~Session() = default;

void Session::set_login(const LoginParams& login) { login_ = login; }

int Session::open() {
  closed_ = false;
  return 0;
}

int Session::close() {
  closed_ = true;
  fail_all_requests(-1);
  return 0;
}

int Session::run() { return 0; }

int Session::send_request(std::unique_ptr<PlatformRequest> request, VyCmdRspSink* sink,
                          int kind) {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  queue_.push_back(SessionRequest{std::move(request), sink, kind});
  return 0;
}

void Session::cancel_requests(VyCmdRspSink* sink) {
  std::lock_guard<std::recursive_mutex> own(own_mutex_);
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      it = it->sink == sink ? queue_.erase(it) : it + 1;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(inflight_mutex_);
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    it = it->second.sink == sink ? inflight_.erase(it) : std::next(it);
  }
}

void Session::deliver(SessionRequest& entry, int error) {
  if (entry.sink && entry.request) entry.sink->on_response(error, *entry.request, entry.kind);
}

void Session::fail_all_requests(int error) {
  for (;;) {
    // The in-flight mutex is taken before the entry leaves the queue and held through
    // the delivery, so a cancel_requests of its sink either finds it queued or waits.
    std::lock_guard<std::recursive_mutex> inflight(inflight_mutex_);
    SessionRequest entry;
    {
      std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
      if (queue_.empty()) break;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(entry, error);
  }
  std::lock_guard<std::recursive_mutex> lock(inflight_mutex_);
  for (auto& [trans_id, entry] : inflight_) deliver(entry, error);
  inflight_.clear();
}

}  // namespace gw
