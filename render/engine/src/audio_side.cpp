#include "render/audio_side.h"

#include "media/bytes.h"

namespace render {

int AudioSide::pump(const std::uint8_t* frame, std::size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool playback = settings_.play_mode.load() == kPlayModePlayback;
  const std::size_t limit = playback ? 4 : kMaxAudioFrames + 1;
  if (queue_.count() >= limit || !queue_.push_copy(frame, length)) return 1;
  pacing_.newest_audio_ts.store(media::bytes::get_le32(frame + 4));
  return 0;
}

int AudioSide::queued_frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(queue_.count());
}

void AudioSide::step() {
  // Without an audio player the queue is emptied, each frame handed to the recording.
  std::lock_guard<std::mutex> hold(lock_);
  QueuedFrame frame;
  while (queue_.pop(frame))
    if (record_) record_(frame.data(), frame.size());
}

void AudioSide::set_callback(AudioCallback cb, void* user) {
  std::lock_guard<std::mutex> hold(lock_);
  cb_ = cb;
  cb_user_ = user;
}

void AudioSide::set_channel_mode(int mode) {
  std::lock_guard<std::mutex> hold(lock_);
  channel_mode_ = mode;
}

int AudioSide::volume() const { return 0; }

void AudioSide::set_volume(int) {}

}  // namespace render
