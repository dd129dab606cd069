// An in-memory audio back end for unit tests: the test decides which devices open and when
// queued output has been played, and feeds what the inputs capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiodev/audio_device.h"

namespace audiodev {

// One opened output as the test sees it. The stream (owned by the code under test) and the
// test share it; every member is guarded by one mutex, so a test may watch an output that
// another thread plays on.
class FakeOutput {
 public:
  struct Buffer {
    std::vector<std::int16_t> samples;  // after the stream's volume
    std::uint64_t end_mark = 0;
  };

  FakeOutput(std::string name, unsigned rate, unsigned channels, bool auto_play)
      : name_(std::move(name)), rate_(rate), channels_(channels), auto_play_(auto_play) {}

  const std::string& name() const { return name_; }
  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  std::vector<Buffer> buffers() const;
  std::size_t buffer_count() const;
  // Every queued sample in order.
  std::vector<std::int16_t> samples() const;
  // The device plays the next n queued buffers (fewer when fewer wait).
  void play(std::size_t n);
  void play_all();
  // From now on buffers count as played as soon as they are queued.
  void set_auto_play(bool on);
  // queue() fails with err from now on (0: succeeds again).
  void fail_queue(int err);
  bool closed() const;
  // Waits until at least n buffers have been queued; false on time-out.
  bool wait_buffers(std::size_t n, std::chrono::milliseconds timeout) const;

  // The stream's side.
  int queue(std::span<const std::int16_t> samples, std::uint64_t* end_mark);
  bool done(std::uint64_t end_mark) const;
  void close();

 private:
  const std::string name_;
  const unsigned rate_;
  const unsigned channels_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Buffer> buffers_;
  std::uint64_t queued_frames_ = 0;
  std::uint64_t played_frames_ = 0;
  std::size_t played_buffers_ = 0;
  bool auto_play_;
  int queue_error_ = 0;
  bool closed_ = false;
};

// One opened input: the test pushes what the microphone hears.
class FakeInput {
 public:
  FakeInput(std::string name, unsigned rate, unsigned channels)
      : name_(std::move(name)), rate_(rate), channels_(channels) {}
  const std::string& name() const { return name_; }
  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  void push(std::span<const std::int16_t> samples);
  // The device overran: what waits is lost and the stream reports a gap.
  void overrun();
  bool started() const;
  bool closed() const;

  // The stream's side.
  int start();
  int stop();
  int read(std::span<std::int16_t> out);
  int wait(int timeout_ms);
  // Ready once a read of `frames` frames would succeed (or wake_fd is readable).
  int wait_for_read(std::size_t frames, int wake_fd, int timeout_ms);
  std::uint64_t gaps() const;
  void close();

 private:
  const std::string name_;
  const unsigned rate_;
  const unsigned channels_;
  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::deque<std::int16_t> pending_;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t gaps_ = 0;
};

class FakeAudioBackend final : public AudioBackend {
 public:
  struct Open {
    std::string name;
    bool capture = false;
    unsigned rate = 0;
    unsigned channels = 0;
    int result = 0;
  };

  // Opens of this device name fail with err from now on (0: they open again).
  void refuse(const std::string& name, int err = -2);
  // Outputs opened from now on play every buffer as soon as it is queued.
  void set_auto_play(bool on);
  // What an input opened without rate and channels reports as its own.
  void set_native_input(unsigned rate, unsigned channels);

  std::vector<Open> opens() const;
  std::size_t output_count() const;
  std::shared_ptr<FakeOutput> output(std::size_t i) const;
  std::shared_ptr<FakeOutput> last_output() const;
  std::shared_ptr<FakeInput> last_input() const;

  int open_playback(const std::string& name, unsigned rate, unsigned channels,
                    std::unique_ptr<PlaybackStream>* out) override;
  int open_capture(const std::string& name, unsigned rate, unsigned channels,
                   std::unique_ptr<CaptureStream>* out) override;

 private:
  // Guards every member; the code under test opens from its own threads.
  mutable std::mutex mutex_;
  std::map<std::string, int> refused_;
  std::vector<Open> opens_;
  std::vector<std::shared_ptr<FakeOutput>> outputs_;
  std::vector<std::shared_ptr<FakeInput>> inputs_;
  bool auto_play_ = false;
  unsigned native_rate_ = 48000;
  unsigned native_channels_ = 2;
};

}  // namespace audiodev
