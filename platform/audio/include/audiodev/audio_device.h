// The audio device layer: playback and capture streams of 16-bit signed interleaved PCM,
// opened by device name on a back end (ALSA for the libraries, an in-memory fake for unit
// tests). Nothing here blocks: playback takes whole buffers and tells when each has been
// played; capture hands out exactly the frames asked for once they are there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace audiodev {

// The device every library opens unless told otherwise (the system's chosen device).
inline constexpr const char* kDefaultDevice = "default";

// Name of a numbered output or input device: -1 is the default device, n >= 0 the n-th
// card's first device with format and rate conversion.
std::string device_name(int device_id);

// Software volume of one stream, each side 0..65535 (65535 leaves samples unchanged).
// A mono stream follows the left value.
struct Volume {
  std::uint16_t left = 0xFFFF;
  std::uint16_t right = 0xFFFF;
};

// Scales interleaved samples in place by the volume.
void apply_volume(std::span<std::int16_t> samples, unsigned channels, Volume v);

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;  // closing drops whatever has not been played

  // Takes a whole buffer of interleaved samples (a multiple of the channel count) without
  // blocking and returns in *end_mark the position that tells when it has been played.
  // 0, or a negative error (the stream is then unusable).
  virtual int queue(std::span<const std::int16_t> samples, std::uint64_t* end_mark) = 0;
  // True once the device has played the last frame of the buffer with this end mark.
  // After an underrun every buffer queued before it counts as played.
  virtual bool done(std::uint64_t end_mark) = 0;

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  // Applies to buffers queued from now on.
  void set_volume(Volume v) { volume_.store(pack(v), std::memory_order_relaxed); }
  Volume volume() const { return unpack(volume_.load(std::memory_order_relaxed)); }

 protected:
  PlaybackStream(unsigned rate, unsigned channels) : rate_(rate), channels_(channels) {}

 private:
  static std::uint32_t pack(Volume v) { return (std::uint32_t{v.right} << 16) | v.left; }
  static Volume unpack(std::uint32_t p) {
    return Volume{static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p >> 16)};
  }

  unsigned rate_;
  unsigned channels_;
  // Set from the caller's thread while the playing thread queues.
  std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  virtual int start() = 0;  // 0 or a negative error
  virtual int stop() = 0;   // drops what was captured; start() may follow
  // Fills `out` (a multiple of the channel count) with exactly out.size() / channels
  // frames: 0 done, 1 not yet (what is there is kept for the next call), negative error.
  virtual int read(std::span<std::int16_t> out) = 0;
  // Waits at most timeout_ms for captured frames: 0 there may be some, 1 timed out,
  // negative error.
  virtual int wait(int timeout_ms) = 0;
  // Sleeps until a read of `frames` frames can be served whole, or wake_fd (when >= 0)
  // is readable, for at most timeout_ms: 0 ready or woken, 1 timed out, negative error.
  // A reader that waits here wakes once per read, not once per device period.
  virtual int wait_for_read(std::size_t frames, int wake_fd, int timeout_ms) = 0;
  // How many times captured frames were lost so far (overruns recovered from, stops): a reader
  // that dates frames by their position in the stream starts counting anew when it grows.
  virtual std::uint64_t gaps() const = 0;

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

 protected:
  CaptureStream(unsigned rate, unsigned channels) : rate_(rate), channels_(channels) {}

 private:
  unsigned rate_;
  unsigned channels_;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Opens an output at exactly this rate and channel count: 0 or a negative error.
  virtual int open_playback(const std::string& name, unsigned rate, unsigned channels,
                            std::unique_ptr<PlaybackStream>* out) = 0;
  // Opens an input. rate and channels 0 open it at the device's own rate and channel
  // count (no conversion; the stream tells which); otherwise it converts to them.
  virtual int open_capture(const std::string& name, unsigned rate, unsigned channels,
                           std::unique_ptr<CaptureStream>* out) = 0;
};

}  // namespace audiodev
