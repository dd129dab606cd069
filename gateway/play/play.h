// One media session the page started: live video of a device, playback of a recorded file,
// talk or call. This holds what all kinds share: identity, the owning session, the media
// link (the requests, the channel and its retry), the buffer pool and the ready queue that
// the HTTP thread drains, and the PlayEvent texts. The kinds derive from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/page.h"
#include "core/strand.h"
#include "core/wait.h"
#include "gwchannel/wbt_channel.h"
#include "link/media_link.h"
#include "play/audio_library.h"
#include "play/play_buffer.h"
#include "session/session.h"
#include "vylog/vylog.h"

namespace gw {

// Where a play stands with its media channel.
enum class PlayState {
  Requested,  // a request for a channel is out, or its answer waits for the play thread
  Waiting,    // no request out: check asks again once the retry delay has passed
  Channel,    // the channel is connecting or streaming
  Paused,     // the page paused the play: nothing is asked until it resumes
  Ended,      // the channel reported end of stream: check does nothing more
};

// The Status of a PlayEvent text on the session's WebSocket.
enum class PlayEvent {
  Requesting = 1,   // a request for a channel is (re)sent
  Connected = 2,    // the channel is connected
  EndOfStream = 3,  // the channel reported end of stream (error 3)
  Failed = 4,       // platform error, unreadable answer, channel open or channel failure
};

class Play : public WBTChannelHandler, public MediaLinkClient, public Logable {
 public:
  enum Kind { kLive = 0, kCall = 1, kTalk = 2, kRecorded = 3 };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A live play drops its oldest buffer when more than this many are queued; a recorded
  // one holds frames back in its channel instead. The pool keeps no more free buffers than
  // this either.
  static constexpr std::size_t kQueueLimit = 5;

  // id() is empty when no identifier could be made; whoever creates the play must then
  // fail instead of entering it anywhere. `events` takes the play's PlayEvent texts for the
  // session's WebSocket and must outlive the play.
  Play(std::shared_ptr<Session> session, int kind, EventSink& events);
  ~Play() override;
  Play(const Play&) = delete;
  Play& operator=(const Play&) = delete;

  const std::string& id() const { return id_; }
  int kind() const { return kind_; }
  const std::string& session_token() const { return token_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  // The monotonic clock of the retry delay and of recorded-file pacing; tests replace it.
  // Set before the play is opened.
  void set_clock(Clock clock) {
    clock_ = clock;
    link_.set_clock(std::move(clock));
  }
  // The audio libraries of the play's speakers and microphone (the real ones unless set);
  // set before the play is opened.
  void set_audio(AudioLibrary& audio) { audio_ = &audio; }
  AudioLibrary& audio() const { return *audio_; }

  // WBTChannelHandler, called from the play's channel on the play thread.
  void on_connected(WBTChannel& channel) override;
  void on_error(WBTChannel& channel, int code) override;
  // The kinds handle frames; a bare play takes and drops them.
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;
  // Under step_mutex_, inside the channel's run(): a frame of `length` is charged before
  // the channel holds it (twice: the frame being put together and the copy handed out),
  // the requester's queues making room first; refused, the channel fails and the play ends
  // (PlayEvent 4, error -1), letting go of everything.
  bool admit_frame(WBTChannel& channel, std::size_t length) override;

  // Prepares the kind's media objects and sends the first request: 0 or an error code.
  virtual int open();
  // Ends the play: no request is sent or answered any more, the channel goes, the
  // session forgets the play's requests, the buffers are freed. Idempotent.
  virtual int close();
  // Ends the play to make room for another requester's work (core/shares.h): closed, and
  // the page told (PlayEvent 4, error -1). Once the play has left the manager's map, on a
  // thread that holds no lock of the play.
  void evict();
  // One step on the play thread: -1 once the play has ended or closed.
  virtual int check();
  // The play thread's turn: check() unless another thread is steering or closing the play
  // just then, in which case the turn is skipped (false) and the play is woken for the next
  // pass. What other threads asked for meanwhile runs right after the turn, on this thread.
  bool take_turn();
  // Any thread: runs `step` now, or, when another thread is at one of the play's steps (the
  // play thread's turn, say), leaves it to that thread, which runs it as soon as its own
  // step ends, under no lock. So the page steering or stopping a play never waits for a
  // channel's reads; the play's steps still run one at a time. A step left behind must
  // keep what it needs alive (the play thread holds its plays for the pass).
  void in_strand(std::function<void()> step);
  // Any thread: no request of the play is sent or answered any more; the session forgets
  // them (waiting only for a delivery in progress). close() follows, in the strand.
  void end_requests() { link_.close(); }
  // Play thread: whether an answer, a skipped turn or a new entry asks for a turn since
  // the last call.
  bool take_wake() { return woken_.exchange(false); }
  // After check(), on the play thread: what the next check waits for on the play's media
  // link: its channel's socket, an answer (which wakes the thread), or the short interval.
  virtual Wait next_wait();
  // After check(), on the play thread: what else brings the play work (a talk's captured
  // frames). The manager's pause ends at the first of this and next_wait. A bare play has
  // nothing else.
  virtual Wait source_wait() { return Wait::idle(); }
  // Set by the play manager before the play is checked: called (under no lock of the
  // play's callers) when an answer for the play thread has been recorded, or a turn was
  // skipped.
  void set_wake(std::function<void()> wake);

  // Buffers. get_free_buffer and return_buffer are safe on any thread. A returned buffer
  // goes back to the heap when the pool is full or the buffer grew beyond the play's
  // buffer size (512 KiB, or what keep_buffers_of set): a rare outsized picture does not
  // leave a buffer of its size behind. A buffer made anew (the pool being empty) has
  // `capacity` bytes; one from the pool keeps its own. A returned buffer that holds a
  // decoded picture releases it, and is kept for the head of a later one.
  std::unique_ptr<PlayBuffer> get_free_buffer(std::size_t capacity = PlayBuffer::kInitialCapacity);
  void return_buffer(std::unique_ptr<PlayBuffer> buffer);
  // A buffer of at least `bytes` for the head of a held picture: one that went back with
  // its picture released, or a new one. Any thread.
  std::unique_ptr<PlayBuffer> get_head_buffer(std::size_t bytes);
  // Every picture of this play needs `bytes` (decoded pictures): the pool keeps buffers
  // of that size from now on. Any thread.
  void keep_buffers_of(std::size_t bytes);
  // Queues a buffer for the stream connection. Until a connection has attached, a live
  // play keeps only the latest key picture (the header bytes stay with the muxer), and
  // that only until the next inter picture: a play nobody watches holds no more.
  void push_playload_frame(std::unique_ptr<PlayBuffer> buffer);
  // Every queued buffer back to the pool.
  void requeue_all();
  // HTTP thread: the next bytes for the play's stream connection, or null when nothing is
  // ready. A connection starts (and restarts after a drop) at a key picture, preceded by
  // the stream's header bytes when it has not had them.
  std::unique_ptr<PlayBuffer> pop_ready();
  // HTTP thread: a new stream connection replaces the previous one and must receive the
  // header bytes first.
  void attach_stream();
  std::size_t free_buffers();
  std::size_t ready_buffers();

  // The account of the play's requester, which its queued, lent and pooled buffers, its
  // channel and its decoder count toward, and what makes room when a push takes the
  // requester past its share or the gateway past its total (the play manager sheds the
  // plays that hold most). Set before the play is opened or entered anywhere; a play
  // without an account counts nothing, and sheds only itself.
  void set_budget(std::shared_ptr<MemoryBudget::Account> account, std::function<void()> over_budget);
  const std::shared_ptr<MemoryBudget::Account>& account() const { return account_; }
  // Admission before open(): charges what the play's channel (and decoder) will hold
  // before any of it is allocated. 0, or -1 when the requester's share or the total has
  // no room for it (nothing is charged then). A play without an account is let in.
  int admit();
  // Past the requester's share or the total (any thread).
  bool over_budget() const { return account_ && (account_->over() || account_->budget().over()); }
  // Making room, any thread: the pool's free buffers go; the queue drops what comes before
  // its latest key picture (all of it without one), as a play nobody watches keeps no
  // more; or the whole queue goes. The connection then resumes at a key picture.
  void drop_pool();
  void drop_to_latest_key();
  void drop_queue();
  // Bytes of the buffers waiting in the ready queue (any thread, without a lock).
  std::size_t queued_bytes() const { return queued_bytes_.load(); }

  // Steering, HTTP thread, in the strand (see in_strand): done now, or right after the
  // play's turn. Pause drops the channel and sends nothing until resume, which acts only on
  // a paused play; a live play that has ended stays ended. Speed and position: -1 unless a
  // recorded-file play.
  virtual int pause();
  virtual int resume();
  virtual int set_speed(int speed);
  virtual int set_offset(int seconds);
  void set_audio_enabled(bool enabled);
  bool audio_enabled();

  PlayState state();
  bool ended();
  bool has_channel();
  // A request or its channel is out (requested, with a channel, or paused).
  bool requested();

 protected:
  // MediaLinkClient. The platform request that leads to a channel, queued through
  // queue_request: 0 or the session's refusal. A bare play asks for nothing.
  int start_request() override { return 0; }
  // Whether a stream connection must begin at a key buffer (FLV): then a new connection
  // or one that lost buffers skips to the next key buffer, with the header bytes first
  // when it has not had them. Plays whose buffers each stand alone send them all.
  virtual bool keyed_stream() const { return false; }
  // The channel to the relay, at the session's fixed address when it has one.
  std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token) override;
  // An answer's error, or a channel that did not open (when the kind announces that).
  void on_link_failed(int code, bool opening) override;
  // The header bytes a newly attached connection needs before a key picture that does
  // not carry them; empty when the play has none (yet).
  virtual std::vector<std::uint8_t> stream_header() { return {}; }
  // Whether a channel open failure is announced (PlayEvent 4) or retried silently.
  virtual bool announce_open_failure() const { return true; }
  // Inside admit(), under step_mutex_: charges the kind's own work (a decoder) to
  // account(): 0, or -1 refused.
  virtual int admit_work() { return 0; }
  // Under step_mutex_, once memory the play came to need was refused: the kind lets go of
  // its own work (a decoder). The play then ends.
  virtual void release_work() {}
  // Any thread: a cost known late was refused; the play thread ends the play at its next
  // check.
  void refuse_memory() { memory_refused_ = true; }

  void send_event(PlayEvent status, int error);
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // Queues `request` on the session under the current generation with `stage`; refused
  // once the play is closed. Only inside start_request or storage_request.
  int queue_request(std::unique_ptr<PlatformRequest> request, int stage) {
    return link_.queue_request(std::move(request), stage);
  }

  // Lock discipline:
  // - step_mutex_ serialises the play's link (its channel and request state): check() on
  //   the play thread, steering and close() on the HTTP thread. The steps that hold it
  //   long (a turn's channel reads) run in the strand, as do steering and the manager's
  //   closing, so that none waits for another. Nothing that runs under it (channel
  //   callbacks, requests queued on the session) takes it again. Never held while the
  //   session's requests are cancelled (MediaLink::close).
  // - the link's answer lock guards what the requests carry; the kinds' request values
  //   are fixed under it (MediaLink::restart's prepare).
  // - queue_mutex_ and pool_mutex_ are leaves, nested only as queue then pool. A push past
  //   the budget makes room (over_budget_) under none of them, though perhaps under its
  //   step_mutex_ (pushes come from check()): that takes only the leaves of the plays.
  std::mutex step_mutex_;
  // step_mutex_ for its channel and state (see MediaLink).
  MediaLink link_;
  std::atomic<bool> audio_enabled_{true};

 private:
  // Appends to the ready queue, dropping the oldest buffer of a live play that is full.
  // Callers hold queue_mutex_.
  void push_locked(std::unique_ptr<PlayBuffer> buffer);
  // Takes the first `count` buffers out of the ready queue, marking what the connection
  // then misses. Callers hold queue_mutex_.
  void drop_front_locked(std::size_t count, std::vector<std::unique_ptr<PlayBuffer>>& out);
  // queued_bytes_ after the ready queue changed. Callers hold queue_mutex_.
  void note_queue_locked();
  std::string log_prefix() const override;

  // Calls the play manager's wake, if any. Any thread, under no lock of the play's but
  // perhaps the link's answer lock.
  void call_wake();

  // Lock discipline: wake_mutex_ guards wake_; a leaf, never held while the wake is called.
  std::mutex wake_mutex_;
  std::function<void()> wake_;
  std::atomic<bool> woken_{true};  // a new play is checked at once
  // The play's steps one at a time (in_strand); a turn skipped for another thread's step
  // wakes the play for the next pass.
  Strand strand_{[this] {
    woken_ = true;
    call_wake();
  }};

  std::string id_;
  int kind_;
  std::shared_ptr<Session> session_;
  EventSink& events_;
  std::string token_;
  Clock clock_;
  AudioLibrary* audio_ = &AudioLibrary::system();

  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<PlayBuffer>> pool_;
  std::size_t pooled_size_ = PlayBuffer::kInitialCapacity;  // pool_mutex_: largest buffer kept
  // pool_mutex_: the small buffers of held pictures' heads, kept apart from pool_ (whose
  // buffers have the play's buffer size) so that a held picture costs no allocation.
  std::vector<std::unique_ptr<PlayBuffer>> head_pool_;
  void end_refused();

  // Set before the play is shared, read-only afterwards.
  std::shared_ptr<MemoryBudget::Account> account_;
  std::function<void()> over_budget_;
  // step_mutex_: the channel's charge (admission, then twice the longest frame admitted).
  MemoryBudget::Charge channel_charge_;
  std::atomic<bool> memory_refused_{false};

  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<PlayBuffer>> ready_;
  std::atomic<std::size_t> queued_bytes_{0};  // written under queue_mutex_
  // queue_mutex_: the stream connection has yet to receive the header bytes (new
  // connection), or has lost buffers and must resume at a key picture.
  bool needs_header_ = true;
  bool resync_ = false;
  bool attached_ = false;  // a stream connection has attached at least once
};

}  // namespace gw
