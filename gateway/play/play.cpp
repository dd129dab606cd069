#include "play/play.h"

#include "core/ids.h"

namespace gw {

namespace {
// A live play keeps at most this many buffers queued before a push: a slow browser
// loses the oldest pictures rather than delaying the newest.
constexpr std::size_t kLiveQueueLimit = 5;
}  // namespace

Play::Play(std::shared_ptr<Session> session, int kind)
    : id_(make_id()), kind_(kind), session_(std::move(session)) {
  if (session_) token_ = session_->id();
  VYLOG_DEBUG(vylog_logger(), "Play::Play().. ");
}

Play::~Play() {
  VYLOG_DEBUG(vylog_logger(), "Play::~Play().");
}

int Play::close() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ready_.clear();
  }
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.clear();
  return 0;
}

std::unique_ptr<PlayBuffer> Play::get_free_buffer() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  return std::make_unique<PlayBuffer>();
}

void Play::return_buffer(std::unique_ptr<PlayBuffer> buffer) {
  if (!buffer) return;
  buffer->length = 0;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(std::move(buffer));
}

void Play::push_playload_frame(std::unique_ptr<PlayBuffer> buffer) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (kind_ == kLive && ready_.size() > kLiveQueueLimit) {
    VYLOG_DEBUG(vylog_logger(), "Play::push_playload_frame.. begin drop frame!!");
    ready_.pop_front();
  }
  ready_.push_back(std::move(buffer));
}

std::unique_ptr<PlayBuffer> Play::pop_ready() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (ready_.empty()) return nullptr;
  auto b = std::move(ready_.front());
  ready_.pop_front();
  return b;
}

std::size_t Play::free_buffers() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return pool_.size();
}

std::size_t Play::ready_buffers() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return ready_.size();
}

}  // namespace gw
