// AudioPlayer: plays blocks of decoded 16-bit mono PCM on an output device with two
// alternating buffers. Each block has its DC offset removed (in place) and goes to an
// observer callback; blocks are gathered into writes of at least 100 ms; a new sample rate
// reopens the device; mono audio can be put on the left or right side of a stereo output.
// The device runs 0.25 % faster than the stream (8020 Hz for 8000 Hz) so that a live stream
// never piles up in it.
//
// Threads: one thread plays (AudioPlayer_Play, AudioPlayer_IsBusy, opening and closing);
// the callback and the volume may be set from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audiodev/audio_device.h"

// The observer of played blocks: called on the playing thread with each block after its DC
// offset was removed and before the device checks; channels is 1, bitsPerSample 16 and
// sampleRate the nominal rate. Its result is ignored.
typedef void (*WritePlayStreamCallback)(void* player, const short* pcm, int bytes, int channels, int sampleRate,
                                        int bitsPerSample, void* user);

// The integer moving average of the last `window` values (at most 1000). Its first value
// fills the whole window.
class MovingAverage {
 public:
  static constexpr int kMaxWindow = 1000;
  void Init(int window);
  int Add(int value);

 private:
  int window_ = 1;
  int sum_ = 0;
  int index_ = 0;
  std::array<int, kMaxWindow> values_{};
  bool first_ = true;
};

// How one copy of the player behaves. The render library's copy: no callback, no retry on
// device 0, no console lines, and always the default device.
struct AudioPlayerOptions {
  audiodev::AudioBackend* backend = nullptr;  // null: ALSA
  bool callback = true;                       // blocks go to a set callback
  bool fallback_device0 = true;               // a failed open tries device 0 once
  bool console_lines = true;                  // lines of open and device open on the console
};

enum class ChannelMode { Mono = 0, Left = 1, Right = 2 };

class AudioPlayer {
 public:
  static constexpr int kBufferBytes = 46080;
  static constexpr int kMaxBlockBytes = 23040;  // mono bytes one buffer holds
  static constexpr int kBatchMs = 100;          // a buffer goes out once it holds this much
  static constexpr int kMaxRate = 384000;       // nominal rates above are refused

  AudioPlayer(int device_id, ChannelMode mode, const AudioPlayerOptions& options);

  int init_device(int device_id);
  void close_device();
  bool busy();
  int play(short* pcm, int bytes, int sample_rate);
  void set_callback(WritePlayStreamCallback callback, void* user);
  // 0, or -1 without an open device. The volume outlives a reopen of the device.
  int get_volume(audiodev::Volume* out) const;
  int set_volume(audiodev::Volume v);

  bool device_open() const { return open_.load(std::memory_order_acquire); }
  int nominal_rate() const { return rate_; }
  // The rate the device is opened at: nominal × 1.0025, truncated.
  static int device_rate(int nominal);

 private:
  struct WaveBuffer {
    std::array<std::int16_t, kBufferBytes / 2> samples{};
    int length = 0;  // bytes
    bool queued = false;
    std::uint64_t end_mark = 0;
  };

  bool is_free(WaveBuffer& b);
  void remove_dc(short* pcm, int bytes);
  int append(WaveBuffer& b, const short* pcm, int bytes);
  void print_line(const char* format, int value) const;

  const AudioPlayerOptions options_;
  audiodev::AudioBackend& backend_;
  const int device_id_;
  const ChannelMode mode_;
  int rate_ = 8000;  // nominal
  std::unique_ptr<audiodev::PlaybackStream> stream_;
  std::atomic<bool> open_{false};
  std::array<WaveBuffer, 2> buffers_;
  WaveBuffer* filling_ = nullptr;
  int fill_ = 0;  // bytes in *filling_
  MovingAverage dc_;

  // Guards the callback and its user value; never held while the callback runs.
  mutable std::mutex callback_mutex_;
  WritePlayStreamCallback callback_ = nullptr;
  void* user_ = nullptr;

  // Set from the caller's thread; applied to every buffer the playing thread queues.
  std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
};

// The player's flat calls. AudioPlayer_Open: 0, or -1 when memory is short or no device
// opens (the player is then freed).
int AudioPlayer_Open(AudioPlayer** out, int deviceId, int channelMode, const AudioPlayerOptions& options = {});
int InitWaveOut(AudioPlayer* player, int deviceId);
void AudioPlayer_CloseDevice(AudioPlayer* player);
void AudioPlayer_Close(AudioPlayer* player);
void AudioPlayer_SetWritePlayStreamCallback(AudioPlayer* player, WritePlayStreamCallback callback, void* user);
bool AudioPlayer_IsBusy(AudioPlayer* player);
// 0 queued or gathered, -1 refused, or the failure of a reopen. pcm is changed in place.
int AudioPlayer_Play(AudioPlayer* player, short* pcm, int bytes, int sampleRate);
