#include "instance.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>

#include "audiodev/diag.h"
#include "media/bytes.h"

int _TTulvar::open(const tulvar::Deps& deps, _TTulvar** out) {
  auto* t = new (std::nothrow) _TTulvar;
  if (!t) return -2;

  AudioPlayerOptions options;
  options.backend = deps.backend;
  if (int err = AudioPlayer_Open(&t->player_, -1, 0, options); err != 0) {
    // No output device: one line, never a retry loop; plays carry on without sound.
    audiodev::diag_printf("Tulvar_Open AudioPlayer_Open failed! ret=%d\r\n", err);
    t->close();
    return -4;
  }
  t->decoder_ = deps.make_decoder ? deps.make_decoder() : nullptr;
  if (!t->decoder_) {
    t->close();
    return -5;
  }
  try {
    t->thread_ = std::thread([t] { t->run(); });
  } catch (const std::system_error&) {
    t->close();
    return -7;
  }
  *out = t;
  return 0;
}

void _TTulvar::close() {
  {
    std::lock_guard lock(fifo_mutex_);
    stop_.store(true);
  }
  fifo_filled_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Frames still waiting are discarded unplayed.
  fifo_.clear();
  decoder_.reset();
  AudioPlayer_Close(player_);
  delete this;
}

int _TTulvar::set_callback(WritePlayStreamCallback cb, void* user) {
  if (!player_) return -1;
  AudioPlayer_SetWritePlayStreamCallback(player_, cb, user);
  return 0;
}

int _TTulvar::pump(const void* frame, int size) {
  if (!frame || size <= 0) return -2;
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard lock(fifo_mutex_);
    if (fifo_.size() >= static_cast<std::size_t>(tulvar::kMaxWaiting)) return 1;
  }
  // The copy is made outside the lock: the decode thread never waits for it.
  try {
    auto* p = static_cast<const std::uint8_t*>(frame);
    copy.assign(p, p + size);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  {
    std::lock_guard lock(fifo_mutex_);
    if (fifo_.size() >= static_cast<std::size_t>(tulvar::kMaxWaiting)) return 1;
    try {
      fifo_.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
      return -2;
    }
  }
  fifo_filled_.notify_one();
  return 0;
}

void _TTulvar::run() {
  for (;;) {
    {
      // Nothing waiting: nothing to poll for until the next pump (a thread that woke every
      // 2 ms for nothing would cost more than the playing itself).
      std::unique_lock lock(fifo_mutex_);
      fifo_filled_.wait(lock, [this] { return stop_.load() || !fifo_.empty(); });
      if (stop_.load()) return;
    }
    // Frames wait: one is decoded whenever the player has a free buffer, polled every 2 ms
    // while more wait.
    if (!AudioPlayer_IsBusy(player_)) decode_one();
    {
      std::lock_guard lock(fifo_mutex_);
      if (fifo_.empty()) continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tulvar::kPollMs));
  }
}

void _TTulvar::decode_one() {
  std::vector<std::uint8_t> frame;
  {
    std::lock_guard lock(fifo_mutex_);
    if (fifo_.empty()) return;
    frame = std::move(fifo_.front());
    fifo_.pop_front();
  }
  short* pcm = nullptr;
  const int bytes = decoder_->decode(frame.data(), static_cast<int>(frame.size()), &pcm);
  // The rate field lies at offset 16 (rate / 100); a frame too short to hold it decodes
  // to nothing with any decoder, but is checked here all the same.
  if (bytes < 1 || !pcm || frame.size() < 18) return;
  const int rate = media::bytes::get_le16(frame.data() + 16) * 100;
  int peak = 0;
  for (int i = 0; i < bytes / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
  volume_.store(peak * 100 / 32768, std::memory_order_relaxed);
  AudioPlayer_Play(player_, pcm, bytes, rate);
}
