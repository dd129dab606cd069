#include "play/play.h"

#include <cstdio>

#include "core/ids.h"

namespace gw {

Play::Play(std::shared_ptr<Session> session, int kind, EventSink& events)
    : link_(*this, *this, session),
      id_(make_id()),
      kind_(kind),
      session_(std::move(session)),
      events_(events),
      clock_(std::chrono::steady_clock::now) {
  if (session_) token_ = session_->id();
  log_debug("Play::Play().. ");
}

Play::~Play() {
  log_debug("Play::~Play().");
  // A play dropped without close() must still leave no request behind, and its channel
  // goes while the play can still take its reports.
  link_.close();
  link_.drop();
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
  link_.restart();
  return 0;
}

void Play::set_wake(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = std::move(wake);
  }
  link_.set_wake([this] {
    woken_ = true;
    call_wake();
  });
}

void Play::call_wake() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

// --- the strand ------------------------------------------------------------------------

bool Play::take_turn() {
  return strand_.take_turn([this] { check(); });
}

void Play::in_strand(std::function<void()> step) { strand_.run(std::move(step)); }

Wait Play::next_wait() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return link_.next_wait();
}

std::unique_ptr<WBTChannel> Play::make_channel(const std::string& address, int port, const std::string& token) {
  const std::string target = link_.reachable(address);
  if (target != address) log_debug("fix address %s->%s", address.c_str(), target.c_str());
  return std::make_unique<WBTChannel>(target, port, token);
}

void Play::on_link_failed(int code, bool opening) {
  if (!opening || announce_open_failure()) send_event(PlayEvent::Failed, code);
}

int Play::check() {
  std::lock_guard<std::mutex> step(step_mutex_);
  if (link_.closed() || link_.state() == LinkState::Ended) return -1;
  if (memory_refused_) {
    end_refused();
    return -1;
  }
  // An answer is this pass's work: a failure waits for the next pass to be retried.
  if (!link_.channel() && link_.take_answer() == MediaLink::Taken::Failed) return 0;
  if (WBTChannel* channel = link_.channel()) {
    const int ret = channel->run();
    if (memory_refused_) {
      end_refused();
      return -1;
    }
    if (ret != 0) link_.channel_ended();
    return ret;
  }
  if (link_.retry_due()) {
    send_event(PlayEvent::Requesting, 0);
    link_.restart();
  }
  return 0;
}

int Play::on_frame(WBTChannel&, int, const std::uint8_t*, int, bool) { return 0; }

void Play::on_connected(WBTChannel&) { send_event(PlayEvent::Connected, 0); }

// Called from the channel's run() inside check(), which then drops the channel.
void Play::on_error(WBTChannel&, int code) {
  // A frame or picture the play could not be charged for ends it: check() says so.
  if (memory_refused_) return;
  if (code == 3) {
    link_.set_state(LinkState::Ended);
    send_event(PlayEvent::EndOfStream, 3);
  } else {
    link_.set_state(LinkState::Waiting);
    send_event(PlayEvent::Failed, code);
  }
}

int Play::close() {
  // Outside the step lock: the session waits for a delivery in progress.
  link_.close();
  {
    std::lock_guard<std::mutex> step(step_mutex_);
    link_.drop();
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ready_.clear();
    note_queue_locked();
  }
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.clear();
    head_pool_.clear();
  }
  std::lock_guard<std::mutex> step(step_mutex_);
  channel_charge_.reset();
  return 0;
}

void Play::evict() {
  log_error("Play::evict.. the gateway is full: the play ends to make room for another page");
  close();
  send_event(PlayEvent::Failed, -1);
}

// --- steering --------------------------------------------------------------------------

int Play::pause() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    // check() sends nothing until resume.
    link_.park(link_.state() == LinkState::Ended ? LinkState::Ended : LinkState::Paused);
  });
  return 0;
}

int Play::resume() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (link_.state() == LinkState::Paused) link_.restart();
  });
  return 0;
}

int Play::set_speed(int) { return -1; }
int Play::set_offset(int) { return -1; }

void Play::set_audio_enabled(bool enabled) { audio_enabled_ = enabled; }

bool Play::audio_enabled() { return audio_enabled_; }

PlayState Play::state() {
  std::lock_guard<std::mutex> step(step_mutex_);
  switch (link_.state()) {
    case LinkState::Idle:  // the request of open() is about to go
    case LinkState::Requested:
      return PlayState::Requested;
    case LinkState::Waiting:
      return PlayState::Waiting;
    case LinkState::Channel:
      return PlayState::Channel;
    case LinkState::Paused:
      return PlayState::Paused;
    case LinkState::Ended:
      return PlayState::Ended;
  }
  return PlayState::Requested;
}

bool Play::ended() { return state() == PlayState::Ended; }

bool Play::has_channel() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return link_.channel() != nullptr;
}

bool Play::requested() {
  const PlayState s = state();
  return s == PlayState::Requested || s == PlayState::Channel || s == PlayState::Paused;
}

// --- buffers ---------------------------------------------------------------------------

std::unique_ptr<PlayBuffer> Play::get_free_buffer(std::size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<PlayBuffer>(capacity);
  if (account_) b->count_in(account_);  // it may end in the pool
  return b;
}

void Play::return_buffer(std::unique_ptr<PlayBuffer> buffer) {
  if (!buffer) return;
  buffer->length = 0;
  buffer->key = false;
  buffer->stream_start = false;
  // A held picture is released now rather than kept for a later one; the buffer of its
  // head is kept for the next held picture.
  const bool head_only = static_cast<bool>(buffer->held);
  if (head_only) {
    buffer->held.reset();
    buffer->held_bytes = 0;
    buffer->planes = I420Planes{};
    // Its 12 bytes are not worth counting while pooled; a push counts it again.
    buffer->uncount();
  }
  // Past the budget the buffer goes back to the heap: a pool refilled there would hold
  // what the shedding just gave up.
  if (over_budget()) return;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (head_only) {
    if (head_pool_.size() < kQueueLimit) head_pool_.push_back(std::move(buffer));
    return;
  }
  if (pool_.size() < kQueueLimit && buffer->data.size() <= pooled_size_) pool_.push_back(std::move(buffer));
}

std::unique_ptr<PlayBuffer> Play::get_head_buffer(std::size_t bytes) {
  std::unique_ptr<PlayBuffer> b;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!head_pool_.empty()) {
      b = std::move(head_pool_.back());
      head_pool_.pop_back();
    }
  }
  if (!b) return std::make_unique<PlayBuffer>(bytes);
  if (b->data.size() < bytes) b->data.resize(bytes);
  return b;
}

void Play::keep_buffers_of(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (bytes > pooled_size_) pooled_size_ = bytes;
}

void Play::push_playload_frame(std::unique_ptr<PlayBuffer> buffer) {
  if (!buffer) return;
  if (account_) buffer->count_in(account_);
  std::vector<std::unique_ptr<PlayBuffer>> unused;
  bool queued = true;
  bool was_empty = true;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    was_empty = ready_.empty();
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
  if (over_budget()) {
    if (over_budget_) {
      over_budget_();
    } else {
      drop_pool();
      drop_to_latest_key();
    }
  }
  // The HTTP thread sends it now rather than at its next pass. A buffer queued behind
  // another needs no wake: the HTTP thread was woken for the first, and takes the next one
  // when the write before it is done.
  if (queued && was_empty) events_.media_ready();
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
    if (account_) out->count_in(account_);
    std::copy(header.begin(), header.end(), out->data.begin());
    out->length = header.size();
    out->stream_start = true;
  }
  return out;
}

void Play::set_budget(std::shared_ptr<MemoryBudget::Account> account, std::function<void()> over_budget) {
  account_ = std::move(account);
  over_budget_ = std::move(over_budget);
}

int Play::admit() {
  if (!account_) return 0;
  std::lock_guard<std::mutex> step(step_mutex_);
  MemoryBudget::Charge charge(account_, 0);
  if (!charge.admit_to(MemoryBudget::kChannelBytes) || admit_work() != 0) {
    log_error("Play::admit.. the requester's memory share has no room for another play");
    return -1;
  }
  channel_charge_ = std::move(charge);
  return 0;
}

bool Play::admit_frame(WBTChannel&, std::size_t length) {
  if (!channel_charge_) return true;
  const std::size_t need = MemoryBudget::channel_bytes(length);
  if (channel_charge_.grow_to(need)) return true;
  // The requester's own queues make room first.
  if (over_budget_) over_budget_();
  if (channel_charge_.grow_to(need)) return true;
  refuse_memory();
  return false;
}

void Play::end_refused() {
  log_error("Play::check.. out of the requester's memory share: the play ends");
  link_.park(LinkState::Ended);
  release_work();
  channel_charge_.reset();
  drop_pool();
  drop_queue();
  send_event(PlayEvent::Failed, -1);
}

void Play::note_queue_locked() {
  std::size_t bytes = 0;
  for (const auto& b : ready_) bytes += b->bytes();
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
  std::vector<std::unique_ptr<PlayBuffer>> freed, heads;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  freed.swap(pool_);
  heads.swap(head_pool_);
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
