/*
 * Drives one output device for AudioPlayer. Each play call removes the block's DC offset, hands
 * the block to the callback, then appends it to the buffer being filled. Once that buffer holds at
 * least 100 ms, it is queued at the current volume and its end mark is kept; is_free releases it
 * when the stream reports that mark done. A new sample rate closes and reopens the device before
 * the block is added, and the flat AudioPlayer_ calls pass straight to these methods.
 */
#include "audioplayer/audio_player.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audiodev/alsa_backend.h"
#include "audiodev/diag.h"

namespace {

// The right channel sits in the high 16 bits and the left in the low, so the all-ones start value
// is full volume on both sides.
constexpr std::uint32_t pack(audiodev::Volume v) { return (std::uint32_t{v.right} << 16) | v.left; }
constexpr audiodev::Volume unpack(std::uint32_t p) {
  return {static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p >> 16)};
}

}  // namespace

AudioPlayer::AudioPlayer(int device_id, ChannelMode mode, const AudioPlayerOptions& options)
    : options_(options),
      backend_(options.backend ? *options.backend : audiodev::alsa_backend()),
      device_id_(device_id),
      mode_(mode) {}

int AudioPlayer::device_rate(int nominal) {
  // 8000 × 10025 / 10000 = 8020. The product is taken in 64 bits because 384000 × 10025 does not
  // fit in an int.
  return static_cast<int>(static_cast<std::int64_t>(nominal) * 10025 / 10000);
}

void AudioPlayer::print_line(const char* format, int value) const {
  if (options_.console_lines) audiodev::diag_printf(format, value);
}

int AudioPlayer::init_device(int device_id) {
  const unsigned channels = mode_ == ChannelMode::Mono ? 1 : 2;
  const int rate = device_rate(rate_);
  std::unique_ptr<audiodev::PlaybackStream> stream;
  // `used` is the device the success line reports: device_id, or 0 after the fallback.
  int used = device_id;
  int err = rate > 0 ? backend_.open_playback(audiodev::device_name(device_id), static_cast<unsigned>(rate), channels,
                                              &stream)
                     : -1;
  if (err < 0) {
    print_line("InitWaveOut waveOutOpen failed! uiDevID=%d\r\n", device_id);
    if (!options_.fallback_device0) return -1;
    used = 0;
    err = rate > 0 ? backend_.open_playback(audiodev::device_name(0), static_cast<unsigned>(rate), channels, &stream)
                   : -1;
    if (err < 0) {
      print_line("InitWaveOut waveOutOpen2 failed! uiDevID=%d\r\n", 0);
      return -1;
    }
  }
  print_line("InitWaveOut waveOutOpen ok. uiDevID=%d\r\n", used);
  stream_ = std::move(stream);
  // A fresh stream holds nothing, so both buffers start free, and the DC average restarts with a
  // window of 1000 blocks.
  for (auto& b : buffers_) {
    b.length = 0;
    b.queued = false;
  }
  open_.store(true, std::memory_order_release);
  dc_.Init(1000);
  return 0;
}

void AudioPlayer::close_device() {
  // This is cleared first, so get_volume and set_volume refuse from this point on.
  open_.store(false, std::memory_order_release);
  stream_.reset();  // drops what the device still holds
  for (auto& b : buffers_) b.queued = false;
}

bool AudioPlayer::is_free(WaveBuffer& b) {
  if (b.queued && stream_ && stream_->done(b.end_mark)) b.queued = false;
  return !b.queued;
}

bool AudioPlayer::busy() {
  // Both checked: each one found played is released on the way.
  bool first = is_free(buffers_[0]);
  // Kept as two statements so that both buffers are checked and released; a single `&&` would skip
  // the second one whenever the first is free.
  bool second = is_free(buffers_[1]);
  return !first && !second;
}

void AudioPlayer::set_callback(WritePlayStreamCallback callback, void* user) {
  std::lock_guard lock(callback_mutex_);
  callback_ = callback;
  user_ = user;
}

int AudioPlayer::get_volume(audiodev::Volume* out) const {
  if (!device_open()) return -1;
  *out = unpack(volume_.load(std::memory_order_relaxed));
  return 0;
}

int AudioPlayer::set_volume(audiodev::Volume v) {
  if (!device_open()) return -1;
  volume_.store(pack(v), std::memory_order_relaxed);
  return 0;
}

void AudioPlayer::remove_dc(short* pcm, int bytes) {
  const int n = bytes / 2;
  if (n < 1) return;
  std::int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += pcm[i];
  // The block's mean goes through the moving average and the result is subtracted. A first mean of
  // 100 gives an offset of 100; a next mean of 0 then gives (999 × 100 + 0) / 1000 = 99.
  const int offset = dc_.Add(static_cast<std::int16_t>(sum / n));
  for (int i = 0; i < n; ++i) pcm[i] = static_cast<short>(std::clamp(pcm[i] - offset, -32768, 32767));
}

int AudioPlayer::append(WaveBuffer& b, const short* pcm, int bytes) {
  if (mode_ == ChannelMode::Mono) {
    if (fill_ + bytes > kMaxBlockBytes) return -1;
    std::memcpy(reinterpret_cast<char*>(b.samples.data()) + fill_, pcm, static_cast<std::size_t>(bytes));
    fill_ += bytes;
  } else {
    // The limit is counted in mono bytes. Stereo writes two samples for each input sample, so for
    // Left, [a, b] becomes [a, 0, b, 0] and fill_ grows by twice the bytes.
    if (bytes + fill_ / 2 > kMaxBlockBytes) return -1;
    std::int16_t* out = b.samples.data() + fill_ / 2;
    const int side = mode_ == ChannelMode::Left ? 0 : 1;
    for (int i = 0; i < bytes / 2; ++i) {
      out[2 * i + side] = pcm[i];
      out[2 * i + (1 - side)] = 0;
    }
    fill_ += 2 * bytes;
  }
  b.length = fill_;
  return 0;
}

int AudioPlayer::play(short* pcm, int bytes, int sample_rate) {
  if (!pcm && bytes > 0) return -1;
  if (bytes >= 2) remove_dc(pcm, bytes);

  if (options_.callback) {
    WritePlayStreamCallback callback;
    void* user;
    {
      // The pair is copied under the lock and the callback is called outside it, so a callback
      // that calls set_callback does not deadlock.
      std::lock_guard lock(callback_mutex_);
      callback = callback_;
      user = user_;
    }
    // This runs before the checks below, so the observer also sees blocks the device refuses and
    // blocks that arrive while no device is open.
    if (callback) callback(this, pcm, bytes, 1, sample_rate, 16, user);
  }

  if (!device_open() || bytes < 1 || bytes > kMaxBlockBytes || bytes % 2 != 0) return -1;
  // The rate comes from the frame: one that no device could take is refused here, before
  // it closes a working device.
  if (sample_rate < 1 || sample_rate > kMaxRate) return -1;

  WaveBuffer* b = filling_;
  // A buffer already gathering is reused; otherwise the first free one is taken, and the call
  // returns -1 while both are still playing.
  if (!b) {
    for (auto& candidate : buffers_) {
      if (is_free(candidate)) {
        b = &candidate;
        break;
      }
    }
    if (!b) return -1;
  }

  if (sample_rate != rate_) {
    // Samples of the old rate still gathering (under 100 ms) are dropped: played at the
    // new rate they would be wrong audio.
    close_device();
    filling_ = nullptr;
    fill_ = 0;
    rate_ = sample_rate;
    if (int err = init_device(device_id_); err != 0) return err;
    // Both buffers are free after the reopen, so gathering restarts in the first one.
    b = &buffers_[0];
  }

  if (append(*b, pcm, bytes) != 0) return -1;

  const unsigned mono_bytes =
      mode_ == ChannelMode::Mono ? static_cast<unsigned>(fill_) : static_cast<unsigned>(fill_ / 2);
  // Gathered time in ms, at 2 bytes per mono sample: 1600 bytes at 8000 Hz are 100 ms, so 20-ms
  // blocks of 320 bytes go out on every fifth call.
  const unsigned ms = rate_ > 0 ? mono_bytes * 1000u / (static_cast<unsigned>(rate_) * 2u) : 0;
  if (ms < static_cast<unsigned>(kBatchMs)) {
    filling_ = b;
    return 0;
  }

  filling_ = nullptr;
  fill_ = 0;
  // The volume is read at each queue, so a set_volume from another thread takes effect with the
  // next buffer.
  stream_->set_volume(unpack(volume_.load(std::memory_order_relaxed)));
  std::uint64_t mark = 0;
  if (stream_->queue(std::span<const std::int16_t>(b->samples.data(), static_cast<std::size_t>(b->length / 2)),
                     &mark) != 0) {
    // fill_ was already reset above, so a failed queue drops the gathered samples.
    b->queued = false;
    return -1;
  }
  b->queued = true;
  b->end_mark = mark;
  return 0;
}

int AudioPlayer_Open(AudioPlayer** out, int deviceId, int channelMode, const AudioPlayerOptions& options) {
  if (options.console_lines) audiodev::diag_print("AudioPlayer_Open.. 1\r\n");
  // The first console line is printed before the arguments are checked.
  if (!out || channelMode < 0 || channelMode > 2) return -1;
  auto* player = new (std::nothrow) AudioPlayer(deviceId, static_cast<ChannelMode>(channelMode), options);
  if (!player) return -1;
  if (int err = InitWaveOut(player, deviceId); err != 0) {
    delete player;
    return err;
  }
  *out = player;
  if (options.console_lines) audiodev::diag_print("AudioPlayer_Open ok. \r\n");
  return 0;
}

int InitWaveOut(AudioPlayer* player, int deviceId) { return player->init_device(deviceId); }

void AudioPlayer_CloseDevice(AudioPlayer* player) {
  if (player) player->close_device();
}

void AudioPlayer_Close(AudioPlayer* player) {
  if (!player) return;
  player->close_device();
  delete player;
}

void AudioPlayer_SetWritePlayStreamCallback(AudioPlayer* player, WritePlayStreamCallback callback, void* user) {
  if (player) player->set_callback(callback, user);
}

bool AudioPlayer_IsBusy(AudioPlayer* player) { return player->busy(); }

int AudioPlayer_Play(AudioPlayer* player, short* pcm, int bytes, int sampleRate) {
  return player->play(pcm, bytes, sampleRate);
}
