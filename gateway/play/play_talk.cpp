#include "play/play_talk.h"

#include <poll.h>

#include <utility>

#include "gwcommands/builders.h"

namespace gw {

// --- Play_Call ---------------------------------------------------------------------------

Play_Call::Play_Call(std::shared_ptr<Session> session, EventSink& events, std::string puid)
    : Play_Call(std::move(session), kCall, events, std::move(puid)) {}

Play_Call::Play_Call(std::shared_ptr<Session> session, int kind, EventSink& events, std::string puid)
    : Play(std::move(session), kind, events), puid_(std::move(puid)), capture_buffer_(kCaptureBufferSize) {}

Play_Call::~Play_Call() {
  if (capture_) audio().capture_close(capture_);
}

int Play_Call::open_microphone() {
  std::lock_guard<std::mutex> step(step_mutex_);
  _TSorvel* h = nullptr;
  const int ret = audio().capture_open(kPluginCodecId, kCodecName, 0, &h);
  if (ret != 0) {
    log_error("Play_Call::open.. Sorvel_Open failed! ret=%d", ret);
    return ret;
  }
  capture_ = h;
  capture_fd_ = audio().capture_ready_fd(h);
  return 0;
}

int Play_Call::open() {
  if (const int ret = open_microphone(); ret != 0) return ret;
  return Play::open();
}

int Play_Call::close() {
  Play::close();
  _TSorvel* capture;
  {
    // Waits for a read in progress on the play thread; the closed play reads no more.
    std::lock_guard<std::mutex> step(step_mutex_);
    capture = std::exchange(capture_, nullptr);
    capture_fd_ = -1;
  }
  if (capture) {
    log_debug("Play_Call::close.. Sorvel_Close");
    audio().capture_close(capture);
  }
  return 0;
}

int Play_Call::start_request() {
  const RequestOrigin origin = link_.origin();
  return queue_request(make_start_talk(origin, puid_), 0);
}

int Play_Call::check() {
  const int ret = Play::check();
  if (ret != 0) return ret;  // ended, closed, or the channel failed in this pass
  std::lock_guard<std::mutex> step(step_mutex_);
  if (!capture_) return 0;
  // One frame per pass: the pass comes when the microphone's queue has one (source_wait),
  // and at once again while more wait.
  const int length = audio().capture_read(capture_, capture_buffer_.data(), kCaptureBufferSize);
  if (length <= 0) return 0;  // nothing captured, a silence frame, or an error
  // A channel that is still connecting has nowhere to send: the frame is thrown away and
  // takes no number, so the device hears the numbers from 1 without a hole.
  WBTChannel* channel = link_.channel();
  if (!channel || !connected_) return 0;
  ++frame_counter_;
  send_frame(*channel, capture_buffer_.data(), length, static_cast<std::uint16_t>(frame_counter_));
  return 0;
}

Wait Play_Call::source_wait() {
  std::lock_guard<std::mutex> step(step_mutex_);
  // An ended play reads no more: its queue, full and readable for good, must not keep the
  // play thread awake.
  if (!capture_ || link_.closed() || link_.state() == LinkState::Ended) return Wait::idle();
  if (capture_fd_ < 0) return Wait::soon();
  return Wait::socket(capture_fd_, POLLIN);
}

int Play_Call::send_frame(WBTChannel& channel, const std::uint8_t* frame, int length, std::uint16_t number) {
  return WBT_SendFrame(channel.handle(), frame, length, WBT_FRAME_AUDIO, number);
}

int Play_Call::on_frame(WBTChannel&, int, const std::uint8_t*, int, bool) { return 0; }

// Both run on the play thread under the step lock (making a channel from an answer, and
// the channel's callback inside its run).
std::unique_ptr<WBTChannel> Play_Call::make_channel(const std::string& address, int port, const std::string& token) {
  connected_ = false;
  return Play::make_channel(address, port, token);
}

void Play_Call::on_connected(WBTChannel& channel) {
  connected_ = true;
  Play::on_connected(channel);
}

std::uint32_t Play_Call::frames_sent() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return frame_counter_;
}

// --- Play_Talk ---------------------------------------------------------------------------

Play_Talk::Play_Talk(std::shared_ptr<Session> session, EventSink& events, std::string puid)
    : Play_Call(std::move(session), kTalk, events, std::move(puid)) {}

int Play_Talk::open() {
  {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (const int ret = speaker_.open(audio()); ret != 0) {
      log_error("Play_Talk::open.. Tulvar_Open failed! ret=%d", ret);
      return ret;
    }
  }
  if (const int ret = open_microphone(); ret != 0) return ret;
  return Play::open();
}

int Play_Talk::close() {
  Play_Call::close();
  Speaker speaker;
  {
    std::lock_guard<std::mutex> step(step_mutex_);
    speaker = std::move(speaker_);
  }
  if (speaker.is_open()) {
    log_debug("Play_Talk::close.. Tulvar_Close");
    speaker.close();
  }
  return 0;
}

int Play_Talk::on_frame(WBTChannel&, int type, const std::uint8_t* data, int length, bool) {
  if (type == WBT_FRAME_AUDIO) speaker_.pump(data, length);  // refused frames are lost
  return 0;
}

}  // namespace gw
