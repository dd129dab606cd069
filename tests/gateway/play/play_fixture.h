// Test doubles for plays: a session whose queued requests the test answers by hand, a
// scripted channel, a clock the test moves, and a log of the events a play sends.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/page.h"
#include "gwchannel/wbt_channel.h"
#include "play/audio_library.h"
#include "play/play.h"
#include "session/session.h"

namespace playtest {

// A session that never runs: the test takes what plays queue and answers it itself.
class ManualSession : public gw::Session {
 public:
  ManualSession() : gw::Session(kClient) { open(); }
  struct Taken {
    std::unique_ptr<gw::PlatformRequest> request;
    gw::VyCmdRspSink* sink;
    int kind;
  };
  std::vector<Taken> take() {
    std::vector<Taken> out;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    for (auto& e : queue_) out.push_back(Taken{std::move(e.request), e.slot ? e.slot->sink() : nullptr, e.kind});
    queue_.clear();
    return out;
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
  }
  // Answers every queued request the way the session thread delivers: through the sink's
  // slot, so that a play closing meanwhile waits for a delivery in progress (take() and
  // answer() leave that to a test that has one thread only).
  void answer_queued(int error, const std::string& response) {
    for (;;) {
      SessionRequest entry;
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.empty()) return;
        entry = std::move(queue_.front());
        queue_.pop_front();
      }
      entry.request->response = response;
      deliver(entry, error);
    }
  }
  void set_fixed(const std::string& address) {
    gw::LoginParams p;
    p.address = address;
    p.fixed_address = true;
    set_login(p);
  }
};

// The texts a play hands to the page's WebSocket, in order. A test play derives from it
// ahead of the play, so that the play can be given it when it is made.
class EventLog : public gw::EventSink {
 public:
  void send_ws_text(const std::string&, std::string text) override { events.push_back(std::move(text)); }
  void media_ready() override { ++wakes; }
  std::vector<std::string> events;
  std::atomic<int> wakes{0};  // media_ready calls: the HTTP thread woken
};

// Answers a taken request the way the session thread would.
inline void answer(ManualSession::Taken& t, int error, const std::string& response) {
  t.request->response = response;
  t.sink->on_response(error, *t.request, t.kind);
}

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  gw::Play::Clock fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::milliseconds d) { t += d; }
};

// A channel whose steps the test scripts: open's result, then run results (0; connected
// on the first one unless told to take longer), and frames that grow to the lengths of
// `grow`, each asked of the handlers as the library asks before it holds more (a refusal
// fails the step with the library's -4). Reports through the real handler calls of
// WBTChannel.
class FakeChannel : public gw::WBTChannel {
 public:
  FakeChannel(const std::string& address, int port, const std::string& token, int open_result)
      : gw::WBTChannel(address, port, token), open_result_(open_result) {}
  int open() override { return open_result_; }
  void close() override {
    closed = true;
    if (on_close) on_close();
  }
  int run() override {
    ++runs;
    if (on_run) on_run();
    if (!connected_) {
      if (runs_before_connect > 0) {
        --runs_before_connect;
        return 0;
      }
      connected_ = true;
      report_connected();
    }
    for (; !grow.empty(); grow.pop_front()) {
      if (!admit(grow.front())) {
        grow.clear();
        return report_error(-4);
      }
    }
    if (fail_with != 0) return report_error(fail_with);
    return 0;
  }
  // A socket to wait on (POLLIN) once open, as a real channel's; -1: the base's answer (no
  // handle: the short interval).
  int wait_info(int& fd, short& events) override {
    if (more) return kWaitNow;
    if (socket_fd < 0) return gw::WBTChannel::wait_info(fd, events);
    fd = socket_fd;
    events = POLLIN;
    return kWaitSocket;
  }
  int fail_with = 0;
  std::deque<std::size_t> grow;  // lengths a frame grows to in the next step
  int runs_before_connect = 0;   // steps spent connecting
  int socket_fd = -1;
  bool more = false;  // every step leaves frames for the next, as one that used its turn up
  bool closed = false;
  std::atomic<int> runs{0};
  std::function<void()> on_run;    // at the start of every step, on the stepping thread
  std::function<void()> on_close;  // when the owner closes it

 private:
  int open_result_;
  bool connected_ = false;
};

// Speakers and microphone of a test: open results chosen by the test, captured frames
// handed out one per read, the frames pumped, and a log of every call in order
// ("playback_open", "capture_open 1 G711A 0", "pump", "capture_close", ...). With
// ready_descriptor set the microphone offers a descriptor that is readable while frames
// given with capture() wait, as the library's; otherwise none.
class FakeAudio : public gw::AudioLibrary {
 public:
  ~FakeAudio() override {
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }
  // Lock discipline: the calls come from the play thread and the test's; each takes
  // mutex_ for its own bookkeeping and calls nothing under it (on_call runs outside). Tests
  // read the public fields once the plays have stopped.
  int playback_result = 0;
  int capture_result = 0;
  std::deque<std::vector<std::uint8_t>> captured;  // what the next reads return, in order
  int endless_frame_size = 0;                      // then frames of this size without end
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> pumped;
  int last_read_size = 0;
  bool ready_descriptor = false;
  std::function<void(const std::string&)> on_call;  // sees each call as it happens

  int playback_open(_TTulvar** out) override {
    note("playback_open");
    std::lock_guard<std::mutex> lock(mutex_);
    if (playback_result == 0) *out = reinterpret_cast<_TTulvar*>(&speaker_);
    return playback_result;
  }
  int playback_pump(_TTulvar* h, const void* frame, int size) override {
    note(h == reinterpret_cast<_TTulvar*>(&speaker_) ? "pump" : "pump on a foreign handle");
    std::lock_guard<std::mutex> lock(mutex_);
    auto* p = static_cast<const std::uint8_t*>(frame);
    pumped.emplace_back(p, p + size);
    return 0;
  }
  void playback_close(_TTulvar* h) override {
    note(h == reinterpret_cast<_TTulvar*>(&speaker_) ? "playback_close" : "playback_close foreign");
  }
  int capture_open(std::uint16_t id, const char* name, std::uint32_t ts, _TSorvel** out) override {
    note("capture_open " + std::to_string(id) + " " + name + " " + std::to_string(ts));
    std::lock_guard<std::mutex> lock(mutex_);
    if (capture_result == 0) *out = reinterpret_cast<_TSorvel*>(&microphone_);
    return capture_result;
  }
  int capture_read(_TSorvel*, void* buffer, int size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_read_size = size;
    if (captured.empty()) {
      if (endless_frame_size <= 0 || endless_frame_size > size) return 0;
      std::fill_n(static_cast<std::uint8_t*>(buffer), endless_frame_size, 0x55);
      return endless_frame_size;
    }
    std::vector<std::uint8_t> f = std::move(captured.front());
    captured.pop_front();
    if (captured.empty() && ready_fd_ >= 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(ready_fd_, &n, sizeof n);
    }
    std::copy(f.begin(), f.end(), static_cast<std::uint8_t*>(buffer));
    return static_cast<int>(f.size());
  }
  void capture_close(_TSorvel* h) override {
    note(h == reinterpret_cast<_TSorvel*>(&microphone_) ? "capture_close" : "capture_close foreign");
  }
  int capture_ready_fd(_TSorvel*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_descriptor) return -1;
    if (ready_fd_ < 0) ready_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return ready_fd_;
  }
  // A frame the capture thread queues: the descriptor becomes readable.
  void capture(std::vector<std::uint8_t> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    captured.push_back(std::move(f));
    if (captured.size() == 1 && ready_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(ready_fd_, &one, sizeof one);
    }
  }
  int count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& c : calls) n += c == call;
    return n;
  }

 private:
  void note(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back(call);
    }
    if (on_call) on_call(call);
  }
  std::mutex mutex_;
  int speaker_ = 0, microphone_ = 0;
  int ready_fd_ = -1;
};

}  // namespace playtest
