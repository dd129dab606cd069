/*
 * Carries one link from a platform request to an open media channel. On the session thread,
 * on_response checks an answer, records it under answer_mutex_ and calls the wake. On the worker
 * thread, under the owner's step lock, take_answer turns the answer into a channel and retry_due
 * paces new requests after a failure. Each restart, drop and close moves the generation stamped
 * into every request's kind, so an answer to an older request is ignored.
 */
#include "link/media_link.h"

#include "api/codes.h"
#include "gwcommands/builders.h"
#include "session/request_kind.h"

namespace gw {

// The default for one-stage links is a null request, which queue_request refuses with -1, so a
// two-stage link whose client keeps it records a failed answer.
std::unique_ptr<PlatformRequest> MediaLinkClient::storage_request(const TokenPair&) { return nullptr; }

MediaLink::MediaLink(MediaLinkClient& client, WBTChannelHandler& handler, std::shared_ptr<Session> session)
    : client_(client), handler_(handler), session_(std::move(session)), clock_(std::chrono::steady_clock::now) {}

MediaLink::~MediaLink() {
  close();
  close_channel();
}

// A fixed address in the session's login replaces whatever address the relay answered; with no
// session, the answer's address is kept.
std::string MediaLink::reachable(const std::string& address) const {
  if (session_ && session_->login().fixed_address) return session_->login().address;
  return address;
}

// --- answers (session thread) ---------------------------------------------------------------

void MediaLink::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  wake_ = std::move(wake);
}

bool MediaLink::closed() {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  return closed_;
}

// Reads closed_ without locking because callers already hold answer_mutex_; the kind packs the
// current generation and the stage for on_response to check.
int MediaLink::queue_request(std::unique_ptr<PlatformRequest> request, int stage) {
  if (closed_ || !session_ || !request) return -1;
  return session_->send_request(std::move(request), this, make_request_kind(generation_, stage));
}

void MediaLink::record_answer(int error, const std::string& address, int port, const std::string& token) {
  answer_.ready = true;
  answer_.error = error;
  answer_.address = address;
  answer_.port = port;
  answer_.token = token;
  // The worker makes the channel now, not at its next tick.
  if (wake_) wake_();
}

int MediaLink::check_relay(int port, const std::string& token) {
  // Port 0, a port above 65535, or a token longer than kMaxTokenLength (63) is refused; an empty
  // token passes.
  if (port < 1 || port > 65535 || token.size() > kMaxTokenLength) return kErrParam;
  return 0;
}

// Both tokens are checked against the one port, and only the first is kept for the channel; a
// refused storage request (-1) becomes the recorded error.
int MediaLink::on_token_pair(const std::string& response) {
  TokenPair pair;
  int error = read_token_pair(response, pair);
  if (error == 0) error = check_relay(pair.port, pair.token1);
  if (error == 0) error = check_relay(pair.port, pair.token2);
  if (error != 0) return error;
  relay_address_ = pair.ip;
  relay_port_ = pair.port;
  relay_token_ = pair.token1;
  // The storage service pushes the file to the relay with the second token.
  return queue_request(client_.storage_request(pair), 2);
}

int MediaLink::on_response(int error, PlatformRequest& request, int kind) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  // An older generation means a restart, drop or close came after the request, so its answer is
  // dropped; the session always gets 0.
  if (closed_ || !request_generation_is(kind, generation_)) return 0;
  // One-stage links take the relay straight from the first answer; a session error skips every
  // branch and is recorded as the failure below.
  if (error == 0 && !two_stage_) {
    StreamAddress relay;
    error = read_stream_address(request.response, relay);
    if (error == 0) error = check_relay(relay.port, relay.token);
    if (error == 0) {
      record_answer(0, relay.ip, relay.port, relay.token);
      return 0;
    }
  } else if (error == 0 && request_stage(kind) == 1) {
    // On success stage 1 records nothing: the answer waits for the storage service's stage-2
    // reply.
    error = on_token_pair(request.response);
    if (error == 0) return 0;
  } else if (error == 0 && request_stage(kind) == 2) {
    PlatformResponse answer;
    error = parse_response(request.response, answer);
    if (error == 0) error = read_error(answer.first_res(), nullptr);
    if (error == 0) {
      record_answer(0, relay_address_, relay_port_, relay_token_);
      return 0;
    }
  }
  if (error == 0) error = -1;  // an answer of a stage this link never asked for
  record_answer(error, std::string(), 0, std::string());
  return 0;
}

void MediaLink::close() {
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    closed_ = true;
    ++generation_;
    answer_ = Answer{};
    wake_ = nullptr;  // the worker may be gone once the owner is out of its map
  }
  // Outside the answer lock: the session waits here for a delivery in progress, and that
  // delivery takes the answer lock.
  if (session_) session_->cancel_requests(this);
}

// --- the channel (owner's step lock) -----------------------------------------------------------

void MediaLink::close_channel() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
}

void MediaLink::restart(const std::function<void()>& prepare) {
  int ret;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    ++generation_;
    answer_ = Answer{};
    // Under the lock, a concurrent close either cancels the request start_request queued or makes
    // queue_request refuse it; the generation moves even when closed.
    if (closed_) return;
    if (prepare) prepare();
    ret = client_.start_request();
  }
  // state_ belongs to the step lock, so it is set after the answer lock is released; a closed link
  // keeps its state.
  state_ = ret == 0 ? LinkState::Requested : LinkState::Waiting;
}

void MediaLink::drop() {
  close_channel();
  std::lock_guard<std::mutex> lock(answer_mutex_);
  ++generation_;
  answer_ = Answer{};
}

void MediaLink::park(LinkState state) {
  drop();
  state_ = state;
}

MediaLink::Taken MediaLink::take_answer() {
  Answer a;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (!answer_.ready) return Taken::None;
    // The answer is moved out under the lock and the channel is built outside it, so the session
    // thread is not held while the channel opens.
    a = std::move(answer_);
    answer_ = Answer{};
  }
  if (a.error != 0) {
    state_ = LinkState::Waiting;
    client_.on_link_failed(a.error, false);
    return Taken::Failed;
  }
  std::unique_ptr<WBTChannel> channel = client_.make_channel(a.address, a.port, a.token);
  // The handler is added before open so that reports raised while opening reach it; a channel that
  // fails to open is never stored.
  channel->add_handler(&handler_);
  if (const int ret = channel->open(); ret != 0) {
    channel->close();
    state_ = LinkState::Waiting;
    client_.on_link_failed(ret, true);
    return Taken::Failed;
  }
  channel_ = std::move(channel);
  state_ = LinkState::Channel;
  return Taken::Opened;
}

void MediaLink::channel_ended() {
  close_channel();
  last_attempt_ = now();
  attempted_ = true;  // the next request waits the retry delay from now
  if (state_ != LinkState::Ended) state_ = LinkState::Waiting;
}

bool MediaLink::retry_due() {
  // Example: after channel_ended at t, a Waiting link gets false at t+3 s and true at t+4 s; a
  // link never attempted is due at once.
  if (state_ != LinkState::Waiting || (attempted_ && now() - last_attempt_ < kRetryDelay)) return false;
  last_attempt_ = now();
  attempted_ = true;
  return true;
}

Wait MediaLink::next_wait() {
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (closed_) return Wait::idle();
    if (answer_.ready) return Wait::now();
  }
  switch (state_) {
    case LinkState::Channel: {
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
    case LinkState::Waiting:
      return Wait::soon();      // the retry delay runs on the short interval
    case LinkState::Idle:       // nothing to do until the owner starts
    case LinkState::Requested:  // the answer wakes the thread
    case LinkState::Paused:
    case LinkState::Ended:
      return Wait::idle();
  }
  return Wait::soon();
}

std::unique_ptr<PlatformRequest> make_device_file_push(const RequestOrigin& origin, const std::string& puid,
                                                       const std::string& path, int speed, std::int64_t start) {
  // Built whole: assigning a short literal to a map entry draws a false -Wrestrict from
  // GCC 12 at -O2.
  const NameValueMap params = {{"Direction", std::string(1, '1')},
                               {"Name", path},
                               {"Speed", std::to_string(speed)},
                               {"StartTime", std::to_string(start)}};
  // The parameters go with the push-mode command to make_open_channel for the device `puid`.
  return make_open_channel(origin, puid, "C_SG_VODFile_PushMode", params);
}

}  // namespace gw
