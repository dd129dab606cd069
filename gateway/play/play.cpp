#include "play/play.h"

#include <cstdio>

#include "core/ids.h"
#include "gwcommands/readers.h"

namespace gw {

Play::Play(std::shared_ptr<Session> session, int kind, EventSink& events)
    : id_(make_id()),
      kind_(kind),
      session_(std::move(session)),
      events_(events),
      clock_(std::chrono::steady_clock::now) {
  if (session_) token_ = session_->id();
  log_debug("Play::Play().. ");
}

Play::~Play() {
  log_debug("Play::~Play().");
  // A play dropped without close() must still leave no request behind.
  if (session_) session_->cancel_requests(this);
  if (channel_) channel_->close();
}

std::string Play::log_prefix() const { return object_prefix("play", this, id_); }

// --- events ----------------------------------------------------------------------------

void Play::send_event(PlayEvent status, int error) {
  char text[512];
  std::snprintf(text, sizeof text, "<M Type=\"PlayEvent\" PlayID=\"%s\" Status=\"%d\" Error=\"%d\"></M>", id_.c_str(),
                static_cast<int>(status), error);
  events_.send_ws_text(token_, text);
}

// --- requests and channel ----------------------------------------------------------------

int Play::open() {
  std::lock_guard<std::mutex> step(step_mutex_);
  restart_request();
  return 0;
}

int Play::queue_request(std::unique_ptr<PlatformRequest> request, int stage) {
  if (closed_ || !session_) return -1;
  return session_->send_request(std::move(request), this, make_kind(generation_, stage));
}

void Play::restart_request() {
  int ret;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    ++generation_;
    answer_ = Answer{};
    if (closed_) return;
    ret = start_request();
  }
  state_ = ret == 0 ? PlayState::Requested : PlayState::Waiting;
}

void Play::drop_channel() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
  std::lock_guard<std::mutex> lock(answer_mutex_);
  ++generation_;
  answer_ = Answer{};
}

void Play::record_answer(int error, const std::string& address, int port, const std::string& token) {
  answer_.ready = true;
  answer_.error = error;
  answer_.address = address;
  answer_.port = port;
  answer_.token = token;
  // The play thread makes the channel now, not at its next tick. (A wake only writes to
  // the thread's eventfd, so it may be called under answer_mutex_.)
  if (wake_) wake_();
}

void Play::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  wake_ = std::move(wake);
}

Wait Play::next_wait() {
  std::lock_guard<std::mutex> step(step_mutex_);
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (closed_) return Wait::idle();
    if (answer_.ready) return Wait::now();
  }
  if (kind_ != kLive && kind_ != kRecorded) return Wait::soon();
  switch (state_) {
    case PlayState::Channel: {
      if (!channel_) return Wait::soon();
      int fd = -1;
      short events = 0;
      switch (channel_->wait_info(fd, events)) {
        case WBTChannel::kWaitSocket:
          return Wait::socket(fd, events);
        case WBTChannel::kWaitNow:
          return Wait::now();
        default:
          return Wait::soon();
      }
    }
    case PlayState::Waiting:
      return Wait::soon();      // the retry delay runs on the short interval
    case PlayState::Requested:  // the answer wakes the thread
    case PlayState::Paused:
    case PlayState::Ended:
      return Wait::idle();
  }
  return Wait::soon();
}

int Play::on_response(int error, PlatformRequest& request, int kind) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  if (closed_ || !current_generation(kind)) return 0;
  StreamAddress relay;
  if (error == 0) error = read_stream_address(request.response, relay);
  record_answer(error, relay.ip, relay.port, relay.token);
  return 0;
}

std::unique_ptr<WBTChannel> Play::make_channel(const std::string& address, int port, const std::string& token) {
  std::string target = address;
  if (session_ && session_->login().fixed_address) {
    target = session_->login().address;
    log_debug("fix address %s->%s", address.c_str(), target.c_str());
  }
  return std::make_unique<WBTChannel>(target, port, token);
}

bool Play::take_answer() {
  Answer a;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (!answer_.ready) return false;
    a = std::move(answer_);
    answer_ = Answer{};
  }
  if (a.error != 0) {
    send_event(PlayEvent::Failed, a.error);
    state_ = PlayState::Waiting;
    return true;
  }
  std::unique_ptr<WBTChannel> channel = make_channel(a.address, a.port, a.token);
  channel->add_handler(this);
  const int ret = channel->open();
  if (ret != 0) {
    if (announce_open_failure()) send_event(PlayEvent::Failed, ret);
    channel->close();
    state_ = PlayState::Waiting;
    return true;
  }
  channel_ = std::move(channel);
  state_ = PlayState::Channel;
  return true;
}

int Play::check() {
  std::lock_guard<std::mutex> step(step_mutex_);
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (closed_) return -1;
  }
  if (state_ == PlayState::Ended) return -1;
  // An answer is this pass's work: a failure waits for the next pass to be retried.
  if (!channel_ && take_answer() && !channel_) return 0;
  if (channel_) {
    const int ret = channel_->run();
    if (ret != 0) {
      channel_->close();
      channel_.reset();
      last_attempt_ = now();
      attempted_ = true;  // the next request waits the retry delay from now
      if (state_ != PlayState::Ended) state_ = PlayState::Waiting;
    }
    return ret;
  }
  if (state_ == PlayState::Waiting && (!attempted_ || now() - last_attempt_ >= kRetryDelay)) {
    last_attempt_ = now();
    attempted_ = true;
    send_event(PlayEvent::Requesting, 0);
    restart_request();
  }
  return 0;
}

int Play::on_frame(WBTChannel&, int, const std::uint8_t*, int, bool) { return 0; }

void Play::on_connected(WBTChannel&) { send_event(PlayEvent::Connected, 0); }

// Called from the channel's run() inside check(), which then drops the channel.
void Play::on_error(WBTChannel&, int code) {
  if (code == 3) {
    state_ = PlayState::Ended;
    send_event(PlayEvent::EndOfStream, 3);
  } else {
    state_ = PlayState::Waiting;
    send_event(PlayEvent::Failed, code);
  }
}

int Play::close() {
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    closed_ = true;
    ++generation_;
    answer_ = Answer{};
  }
  // Outside every lock of the play: the session waits here for a delivery in progress,
  // and that delivery takes answer_mutex_.
  if (session_) session_->cancel_requests(this);
  {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (channel_) {
      channel_->close();
      channel_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ready_.clear();
    note_queue_locked();
  }
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.clear();
  return 0;
}

// --- steering --------------------------------------------------------------------------

int Play::pause() {
  std::lock_guard<std::mutex> step(step_mutex_);
  drop_channel();
  // check() sends nothing until resume.
  if (state_ != PlayState::Ended) state_ = PlayState::Paused;
  return 0;
}

int Play::resume() {
  std::lock_guard<std::mutex> step(step_mutex_);
  if (state_ != PlayState::Paused) return 0;
  restart_request();
  return 0;
}

int Play::set_speed(int) { return -1; }
int Play::set_offset(int) { return -1; }

void Play::set_audio_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  audio_enabled_ = enabled;
}

bool Play::audio_enabled() {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  return audio_enabled_;
}

PlayState Play::state() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return state_;
}

bool Play::ended() { return state() == PlayState::Ended; }

bool Play::has_channel() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return channel_ != nullptr;
}

bool Play::requested() {
  const PlayState s = state();
  return s == PlayState::Requested || s == PlayState::Channel || s == PlayState::Paused;
}

// --- buffers ---------------------------------------------------------------------------

std::unique_ptr<PlayBuffer> Play::get_free_buffer() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<PlayBuffer>();
  if (budget_) b->count_in(*budget_);  // it may end in the pool
  return b;
}

void Play::return_buffer(std::unique_ptr<PlayBuffer> buffer) {
  if (!buffer) return;
  buffer->length = 0;
  buffer->key = false;
  buffer->stream_start = false;
  // Past the budget the buffer goes back to the heap: a pool refilled there would hold
  // what the shedding just gave up.
  if (budget_ && budget_->over()) return;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (pool_.size() < kQueueLimit && buffer->data.size() <= pooled_size_) pool_.push_back(std::move(buffer));
}

void Play::keep_buffers_of(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (bytes > pooled_size_) pooled_size_ = bytes;
}

void Play::push_playload_frame(std::unique_ptr<PlayBuffer> buffer) {
  if (!buffer) return;
  if (budget_) buffer->count_in(*budget_);
  std::vector<std::unique_ptr<PlayBuffer>> unused;
  bool queued = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (kind_ == kLive && !attached_) {
      // Nobody watches yet: only the latest key picture waits for a connection, which
      // begins there with the header bytes first (needs_header_ is still set). Once an
      // inter picture after it has been let go, the stream can no longer begin there
      // whole, so the key picture goes too and a connection waits for the next one.
      while (!ready_.empty()) {
        unused.push_back(std::move(ready_.front()));
        ready_.pop_front();
      }
      if (buffer->key) {
        ready_.push_back(std::move(buffer));
      } else {
        unused.push_back(std::move(buffer));
        queued = false;
      }
    } else {
      push_locked(std::move(buffer));
    }
    note_queue_locked();
  }
  for (auto& b : unused) return_buffer(std::move(b));
  if (budget_ && budget_->over()) {
    if (over_budget_) {
      over_budget_();
    } else {
      drop_pool();
      drop_to_latest_key();
    }
  }
  // The HTTP thread sends it now rather than at its next pass.
  if (queued) events_.media_ready();
}

void Play::push_locked(std::unique_ptr<PlayBuffer> buffer) {
  if (kind_ == kLive && ready_.size() > kQueueLimit) {
    log_debug("Play::push_playload_frame.. begin drop frame!!");
    // The connection now misses bytes: it resumes at the next key picture, and with the
    // header bytes again when those were what got dropped.
    if (ready_.front()->stream_start) {
      needs_header_ = true;
    } else {
      resync_ = true;
    }
    ready_.pop_front();
  }
  ready_.push_back(std::move(buffer));
}

void Play::requeue_all() {
  std::vector<std::unique_ptr<PlayBuffer>> queued;
  {
    std::lock_guard<std::mutex> queue(queue_mutex_);
    while (!ready_.empty()) {
      queued.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    // The stream picks up again at a key picture of the new request.
    if (!needs_header_) resync_ = true;
    note_queue_locked();
  }
  for (auto& b : queued) return_buffer(std::move(b));
}

void Play::attach_stream() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  needs_header_ = true;
  resync_ = false;
  attached_ = true;
}

std::unique_ptr<PlayBuffer> Play::pop_ready() {
  std::vector<std::unique_ptr<PlayBuffer>> skipped;
  std::unique_ptr<PlayBuffer> out;
  bool header_first = false;
  const bool keyed = keyed_stream();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (keyed && (needs_header_ || resync_)) {
      while (!ready_.empty() && !ready_.front()->key) {
        skipped.push_back(std::move(ready_.front()));
        ready_.pop_front();
      }
      if (!ready_.empty()) {
        header_first = needs_header_ && !ready_.front()->stream_start;
        if (!header_first) {
          out = std::move(ready_.front());
          ready_.pop_front();
        }
        needs_header_ = false;
        resync_ = false;
      }
    } else if (!ready_.empty()) {
      out = std::move(ready_.front());
      ready_.pop_front();
    }
    note_queue_locked();
  }
  for (auto& b : skipped) return_buffer(std::move(b));
  if (header_first) {
    // The key picture stays queued and follows on the next pass.
    std::vector<std::uint8_t> header = stream_header();
    if (header.empty()) return nullptr;
    out = get_free_buffer();
    if (out->data.size() < header.size()) out->data.assign(header.size(), 0);
    if (budget_) out->count_in(*budget_);
    std::copy(header.begin(), header.end(), out->data.begin());
    out->length = header.size();
    out->stream_start = true;
  }
  return out;
}

void Play::set_budget(PlayBudget& budget, std::function<void()> over_budget) {
  budget_ = &budget;
  over_budget_ = std::move(over_budget);
}

void Play::note_queue_locked() {
  std::size_t bytes = 0;
  for (const auto& b : ready_) bytes += b->data.size();
  queued_bytes_.store(bytes);
}

void Play::drop_front_locked(std::size_t count, std::vector<std::unique_ptr<PlayBuffer>>& out) {
  for (std::size_t i = 0; i < count && !ready_.empty(); ++i) {
    // As when a full queue drops its oldest: the connection resumes at the next key
    // picture, with the header bytes again when those were what went.
    if (ready_.front()->stream_start) {
      needs_header_ = true;
    } else {
      resync_ = true;
    }
    out.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  note_queue_locked();
}

void Play::drop_pool() {
  std::vector<std::unique_ptr<PlayBuffer>> freed;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  freed.swap(pool_);
}

void Play::drop_to_latest_key() {
  std::vector<std::unique_ptr<PlayBuffer>> dropped;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  std::size_t keep_from = ready_.size();
  for (std::size_t i = ready_.size(); i-- > 0;) {
    if (ready_[i]->key) {
      keep_from = i;
      break;
    }
  }
  drop_front_locked(keep_from, dropped);
}

void Play::drop_queue() {
  std::vector<std::unique_ptr<PlayBuffer>> dropped;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  drop_front_locked(ready_.size(), dropped);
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
