// One decode-and-play instance: the frame FIFO filled by the caller's thread and the decode
// thread that empties it into the player.
//
// Lock discipline: fifo_mutex_ guards the FIFO (and the wake-up of the decode thread);
// it is never held while decoding or playing. The decoder and the player belong to the decode thread between open and
// close (the player's callback and volume are its own thread-safe parts); the volume is an atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audiodev/audio_device.h"
#include "audioplayer/audio_player.h"
#include "tulvar/tulvar.h"

namespace tulvar {

// Turns one media audio frame into 16-bit mono PCM: the byte count (>= 1) with *pcm
// pointing at the decoder's own buffer (valid until its next decode), or 0 / negative.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  virtual int decode(const std::uint8_t* frame, int size, short** pcm) = 0;
};

// The audio codec library's decoder set (null when it cannot be made).
std::unique_ptr<FrameDecoder> make_decoder_set();

struct Deps {
  audiodev::AudioBackend* backend = nullptr;  // null: ALSA
  // Makes the instance's decoder; null from it fails the open with -5.
  std::function<std::unique_ptr<FrameDecoder>()> make_decoder = make_decoder_set;
};

inline constexpr int kMaxWaiting = 21;  // frames the FIFO holds
inline constexpr int kPollMs = 2;       // the decode thread's sleep

}  // namespace tulvar

struct _TTulvar {
  // Tulvar_Open's steps with these dependencies; the open codes of tulvar.h.
  static int open(const tulvar::Deps& deps, _TTulvar** out);
  void close();

  int set_callback(WritePlayStreamCallback cb, void* user);
  int pump(const void* frame, int size);
  int volume() const { return volume_.load(std::memory_order_relaxed); }

 private:
  _TTulvar() = default;
  void run();
  void decode_one();

  std::unique_ptr<tulvar::FrameDecoder> decoder_;
  AudioPlayer* player_ = nullptr;
  std::mutex fifo_mutex_;
  std::condition_variable fifo_filled_;  // a frame arrived, or the instance closes
  std::deque<std::vector<std::uint8_t>> fifo_;
  std::atomic<int> volume_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
