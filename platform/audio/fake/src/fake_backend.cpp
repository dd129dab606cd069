/*
 * Implements the in-memory audio back end. Each opened stream wraps a FakeOutput or FakeInput that
 * the backend also keeps in a list, so the test drives the device side while the code under test
 * uses the stream. Playback end marks are running frame counts, and done() compares them with the
 * frames the test has let play. Capture hands out samples the test pushed, once the input is
 * started. Every object guards its state with its own mutex, and destroying a stream marks its
 * device closed.
 */
#include "audiodev/fake_backend.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace audiodev {
namespace {

class FakePlaybackStream final : public PlaybackStream {
 public:
  explicit FakePlaybackStream(std::shared_ptr<FakeOutput> out)
      : PlaybackStream(out->rate(), out->channels()), out_(std::move(out)) {}
  // Destroying the stream marks the output closed, which the test can see through closed().
  ~FakePlaybackStream() override { out_->close(); }

  int queue(std::span<const std::int16_t> samples, std::uint64_t* end_mark) override {
    // Volume is applied to a copy, so the caller's samples stay unchanged and the output records
    // what the device would hear.
    std::vector<std::int16_t> copy(samples.begin(), samples.end());
    apply_volume(copy, channels(), volume());
    return out_->queue(copy, end_mark);
  }
  bool done(std::uint64_t end_mark) override { return out_->done(end_mark); }

 private:
  std::shared_ptr<FakeOutput> out_;
};

class FakeCaptureStream final : public CaptureStream {
 public:
  explicit FakeCaptureStream(std::shared_ptr<FakeInput> in)
      : CaptureStream(in->rate(), in->channels()), in_(std::move(in)) {}
  ~FakeCaptureStream() override { in_->close(); }

  int start() override { return in_->start(); }
  int stop() override { return in_->stop(); }
  int read(std::span<std::int16_t> out) override { return in_->read(out); }
  int wait(int timeout_ms) override { return in_->wait(timeout_ms); }
  int wait_for_read(std::size_t frames, int wake_fd, int timeout_ms) override {
    return in_->wait_for_read(frames, wake_fd, timeout_ms);
  }
  std::uint64_t gaps() const override { return in_->gaps(); }

 private:
  std::shared_ptr<FakeInput> in_;
};

}  // namespace

std::vector<FakeOutput::Buffer> FakeOutput::buffers() const {
  std::lock_guard lock(mutex_);
  return buffers_;
}

std::size_t FakeOutput::buffer_count() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

std::vector<std::int16_t> FakeOutput::samples() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int16_t> all;
  for (const auto& b : buffers_) all.insert(all.end(), b.samples.begin(), b.samples.end());
  return all;
}

void FakeOutput::play(std::size_t n) {
  std::lock_guard lock(mutex_);
  while (n-- > 0 && played_buffers_ < buffers_.size()) played_frames_ = buffers_[played_buffers_++].end_mark;
}

// The largest size_t, so every waiting buffer plays.
void FakeOutput::play_all() { play(static_cast<std::size_t>(-1)); }

void FakeOutput::set_auto_play(bool on) {
  std::lock_guard lock(mutex_);
  auto_play_ = on;
  if (on) {
    // Turning it on also counts everything already queued as played; turning it off leaves the
    // played count where it is.
    played_buffers_ = buffers_.size();
    played_frames_ = queued_frames_;
  }
}

void FakeOutput::fail_queue(int err) {
  std::lock_guard lock(mutex_);
  queue_error_ = err;
}

bool FakeOutput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeOutput::wait_buffers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // queue() and close() wake the wait, but only the buffer count ends it early, so a close alone
  // does not.
  return changed_.wait_for(lock, timeout, [&] { return buffers_.size() >= n; });
}

int FakeOutput::queue(std::span<const std::int16_t> samples, std::uint64_t* end_mark) {
  std::lock_guard lock(mutex_);
  // Checks run in this order, and a failed queue records no buffer and leaves *end_mark untouched.
  if (closed_) return -EBADFD;
  if (queue_error_ != 0) return queue_error_;
  if (samples.size() % channels_ != 0) return -EINVAL;
  // End marks count frames, not samples. Two stereo buffers of 960 samples get marks 480 and 960;
  // after play(1), done(480) is true while done(960) is false.
  queued_frames_ += samples.size() / channels_;
  buffers_.push_back(Buffer{std::vector<std::int16_t>(samples.begin(), samples.end()), queued_frames_});
  *end_mark = queued_frames_;
  if (auto_play_) {
    played_buffers_ = buffers_.size();
    played_frames_ = queued_frames_;
  }
  changed_.notify_all();
  return 0;
}

bool FakeOutput::done(std::uint64_t end_mark) const {
  std::lock_guard lock(mutex_);
  return end_mark <= played_frames_;
}

void FakeOutput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void FakeInput::push(std::span<const std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  pushed_.notify_all();
}

void FakeInput::overrun() {
  std::lock_guard lock(mutex_);
  // Pending samples are dropped and the gap count grows, as on a real device overrun.
  pending_.clear();
  ++gaps_;
}

std::uint64_t FakeInput::gaps() const {
  std::lock_guard lock(mutex_);
  return gaps_;
}

bool FakeInput::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeInput::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int FakeInput::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
  return 0;
}

int FakeInput::stop() {
  std::lock_guard lock(mutex_);
  started_ = false;
  pending_.clear();
  // A stop drops the pending samples, so it counts as a gap too.
  ++gaps_;
  return 0;
}

int FakeInput::read(std::span<std::int16_t> out) {
  std::lock_guard lock(mutex_);
  if (out.size() % channels_ != 0) return -EINVAL;
  // When the input is not started or holds too few samples it returns 1, and what is pending stays
  // for the next call.
  if (!started_ || pending_.size() < out.size()) return 1;
  std::copy_n(pending_.begin(), out.size(), out.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(out.size()));
  return 0;
}

int FakeInput::wait(int timeout_ms) {
  std::unique_lock lock(mutex_);
  bool ready =
      pushed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return started_ && !pending_.empty(); });
  return ready ? 0 : 1;
}

int FakeInput::wait_for_read(std::size_t frames, int wake_fd, int timeout_ms) {
  // The wake fd is looked at between short waits on the pushes: close enough for tests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
    // The need is counted in samples: 480 stereo frames are met at 960 pending samples.
    if (pushed_.wait_until(lock, slice, [&] { return started_ && pending_.size() >= frames * channels_; })) return 0;
    pollfd pfd{wake_fd, POLLIN, 0};
    // A zero-timeout poll only peeks at the fd, and a negative fd is never polled.
    if (wake_fd >= 0 && ::poll(&pfd, 1, 0) > 0) return 0;
    // With timeout_ms 0 or less the deadline has already passed, so one slice and one peek decide.
    if (std::chrono::steady_clock::now() >= deadline) return 1;
  }
}

void FakeInput::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void FakeAudioBackend::refuse(const std::string& name, int err) {
  std::lock_guard lock(mutex_);
  // 0 lifts the refusal; any other value replaces the earlier one for this name.
  if (err == 0)
    refused_.erase(name);
  else
    refused_[name] = err;
}

void FakeAudioBackend::set_auto_play(bool on) {
  std::lock_guard lock(mutex_);
  auto_play_ = on;
}

void FakeAudioBackend::set_native_input(unsigned rate, unsigned channels) {
  std::lock_guard lock(mutex_);
  native_rate_ = rate;
  native_channels_ = channels;
}

std::vector<FakeAudioBackend::Open> FakeAudioBackend::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::size_t FakeAudioBackend::output_count() const {
  std::lock_guard lock(mutex_);
  return outputs_.size();
}

std::shared_ptr<FakeOutput> FakeAudioBackend::output(std::size_t i) const {
  std::lock_guard lock(mutex_);
  // Returns nullptr past the end.
  return i < outputs_.size() ? outputs_[i] : nullptr;
}

std::shared_ptr<FakeOutput> FakeAudioBackend::last_output() const {
  std::lock_guard lock(mutex_);
  return outputs_.empty() ? nullptr : outputs_.back();
}

std::shared_ptr<FakeInput> FakeAudioBackend::last_input() const {
  std::lock_guard lock(mutex_);
  return inputs_.empty() ? nullptr : inputs_.back();
}

int FakeAudioBackend::open_playback(const std::string& name, unsigned rate, unsigned channels,
                                    std::unique_ptr<PlaybackStream>* out) {
  std::lock_guard lock(mutex_);
  auto refused = refused_.find(name);
  // A refusal wins over the argument checks; playback needs both rate and channels.
  int result = refused != refused_.end() ? refused->second : (rate == 0 || channels == 0 ? -EINVAL : 0);
  // Every attempt is recorded, failures included, with the rate and channels as requested.
  opens_.push_back(Open{name, false, rate, channels, result});
  if (result != 0) return result;
  // The output copies the backend's auto-play setting at open, so later set_auto_play calls on the
  // backend leave it unchanged.
  auto output = std::make_shared<FakeOutput>(name, rate, channels, auto_play_);
  outputs_.push_back(output);
  *out = std::make_unique<FakePlaybackStream>(std::move(output));
  return 0;
}

int FakeAudioBackend::open_capture(const std::string& name, unsigned rate, unsigned channels,
                                   std::unique_ptr<CaptureStream>* out) {
  std::lock_guard lock(mutex_);
  auto refused = refused_.find(name);
  // Rate and channels must be both zero or both set.
  int result = refused != refused_.end() ? refused->second : ((rate == 0) != (channels == 0) ? -EINVAL : 0);
  opens_.push_back(Open{name, true, rate, channels, result});
  if (result != 0) return result;
  // Both zero take the native format: after set_native_input(16000, 1), open_capture("mic", 0, 0)
  // gives a 16 kHz mono input, while opens_ still records 0 and 0.
  auto input = std::make_shared<FakeInput>(name, rate ? rate : native_rate_, channels ? channels : native_channels_);
  inputs_.push_back(input);
  *out = std::make_unique<FakeCaptureStream>(std::move(input));
  return 0;
}

}  // namespace audiodev
