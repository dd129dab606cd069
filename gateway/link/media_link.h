// The road from a platform request to a media channel, shared by plays and downloads: the
// request's generation, the relay's answer (checked before a channel is made of it), the
// two-stage answer of a cloud file (a token pair, then the storage service's push to the
// relay), the channel itself, the retry 4 s after a failure, pause and resume, and what
// the worker thread's next pass waits for (the channel's socket, or an answer's wake).
//
// Threads: the session thread records answers (on_response); the worker thread (play or
// download thread) makes and runs the channel; the HTTP thread pauses, resumes and closes.
// The owner keeps what it does with the frames and calls the link from its own steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/wait.h"
#include "gwchannel/wbt_channel.h"
#include "gwcommands/readers.h"
#include "session/rsp_sink.h"
#include "session/session.h"

namespace gw {

// Where a link stands.
enum class LinkState {
  Idle,       // nothing asked yet
  Requested,  // a request for a channel is out, or its answer waits for the worker thread
  Waiting,    // no request out: the next one goes once the retry delay has passed
  Channel,    // the channel is connecting or streaming
  Paused,     // nothing is asked until the owner asks again
  Ended,      // the owner is done with the link (end of stream, a finished or failed file)
};

// What the link asks of its owner.
class MediaLinkClient {
 public:
  // Queues the platform request that leads to a channel through MediaLink::queue_request:
  // 0 or the session's refusal. Called under the link's answer lock.
  virtual int start_request() = 0;
  // A two-stage link: the request that has the storage service push the file to the relay
  // of `pair` (with its second token). Called under the link's answer lock.
  virtual std::unique_ptr<PlatformRequest> storage_request(const TokenPair& pair);
  // The channel to the relay of an answer, not yet opened. Under the owner's step lock.
  virtual std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token) = 0;
  // The answer carried an error (`opening` false), or its channel did not open (true): the
  // link waits for the retry. Under the owner's step lock.
  virtual void on_link_failed(int code, bool opening) = 0;

 protected:
  ~MediaLinkClient() = default;
};

class MediaLink final : public VyCmdRspSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A failed channel or request is asked for again this long after the last attempt.
  static constexpr std::chrono::seconds kRetryDelay{4};
  // What an answer may carry: a relay port and a media token the channel can take.
  static constexpr std::size_t kMaxTokenLength = 63;

  // `handler` takes the channel's frames and reports. The client and the handler must
  // outlive the link.
  MediaLink(MediaLinkClient& client, WBTChannelHandler& handler, std::shared_ptr<Session> session);
  // Closes (see close) and drops the channel.
  ~MediaLink();
  MediaLink(const MediaLink&) = delete;
  MediaLink& operator=(const MediaLink&) = delete;

  // The monotonic clock of the retry delay; tests replace it. Set before the first step.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // A cloud file's link: its first answer is a token pair, and the storage service's answer
  // to the client's storage_request leads to the channel. Set before the first request.
  void set_two_stage() { two_stage_ = true; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  const std::shared_ptr<Session>& session() const { return session_; }
  // A relay address as the session reaches it: its own fixed address when it has one.
  std::string reachable(const std::string& address) const;
  // Where the link's requests come from (the session's priority and identity).
  RequestOrigin origin() const { return session_ ? session_->origin() : RequestOrigin{}; }

  // --- session thread ---------------------------------------------------------------------
  // Reads the relay's address (or the token pair, then the storage service's answer),
  // checks it and records it for the worker thread; an answer that a restart, a drop or
  // close has overtaken is dropped.
  int on_response(int error, PlatformRequest& request, int kind) override;

  // --- any thread -------------------------------------------------------------------------
  // Called (under the answer lock, so it must only signal) when an answer waits for the
  // worker thread.
  void set_wake(std::function<void()> wake);
  bool closed();
  // No request is sent or answered any more: the session forgets the link's requests (a
  // delivery in progress is waited for). Never called under the owner's step lock.
  void close();

  // --- under the answer lock (inside the client's start_request) ----------------------------
  // Queues `request` under the current generation with `stage`: 0, or -1 once closed.
  int queue_request(std::unique_ptr<PlatformRequest> request, int stage);

  // --- under the owner's step lock ----------------------------------------------------------
  // Sends the client's request under a new generation: Requested, or Waiting when it was
  // refused; nothing once closed. `prepare` runs first under the answer lock, to fix what
  // the request carries.
  void restart(const std::function<void()>& prepare = {});
  // Drops the channel and any outstanding answer under a new generation.
  void drop();
  // Drops the channel and sets the state the owner chose (Paused, Ended).
  void park(LinkState state);
  enum class Taken { None, Failed, Opened };
  // Makes the channel from a recorded answer, or reports its failure to the client.
  Taken take_answer();
  // The channel's step failed or the stream ended: the channel goes, and the next request
  // waits the retry delay from now. The state becomes Waiting unless the owner ended it.
  void channel_ended();
  // Whether a Waiting link may ask again now (the first time at once, then once the delay
  // has passed since the last attempt); a yes counts as the attempt.
  bool retry_due();
  WBTChannel* channel() const { return channel_.get(); }
  LinkState state() const { return state_; }
  void set_state(LinkState state) { state_ = state; }
  // What the worker's next pass waits for: an answer waiting (now), the channel's socket,
  // the retry delay (the short interval), or nothing but a wake.
  Wait next_wait();

 private:
  // The relay's answer for the worker thread. Callers hold answer_mutex_.
  void record_answer(int error, const std::string& address, int port, const std::string& token);
  // A relay port and token the channel can take: 0, or -1102.
  static int check_relay(int port, const std::string& token);
  // A cloud file's token pair, checked; the storage request queued: 0 or the error.
  // Callers hold answer_mutex_.
  int on_token_pair(const std::string& response);
  // Closes and drops the channel. The owner's step lock.
  void close_channel();

  MediaLinkClient& client_;
  WBTChannelHandler& handler_;
  std::shared_ptr<Session> session_;
  bool two_stage_ = false;
  Clock clock_;

  // The owner's step lock: the channel, the state and the retry timing.
  std::unique_ptr<WBTChannel> channel_;
  LinkState state_ = LinkState::Idle;
  bool attempted_ = false;  // a request went out: the next one waits the retry delay
  std::chrono::steady_clock::time_point last_attempt_{};

  // Lock discipline: answer_mutex_ guards the generation, the closed flag, the recorded
  // answer, the relay of a two-stage request and the wake. Taken inside the owner's step
  // lock or alone (session thread, inside the session's in-flight lock); requests are
  // queued under it so that close() never misses one. The client's request builders run
  // under it and take no lock of the link.
  std::mutex answer_mutex_;
  std::uint32_t generation_ = 0;
  bool closed_ = false;
  std::function<void()> wake_;
  struct Answer {
    bool ready = false;
    int error = 0;
    std::string address;
    int port = 0;
    std::string token;  // never logged
  } answer_;
  // The relay of the current two-stage request and its first token.
  std::string relay_address_;
  int relay_port_ = 0;
  std::string relay_token_;  // never logged
};

// The request that has a device push one of its recorded files over a channel, from
// `start` seconds in at `speed` (1000: as fast as it can).
std::unique_ptr<PlatformRequest> make_device_file_push(const RequestOrigin& origin, const std::string& puid,
                                                       const std::string& path, int speed, std::int64_t start);

}  // namespace gw
