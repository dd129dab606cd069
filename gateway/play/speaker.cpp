/*
 * Holds at most one playback instance of the audio library. Open replaces any held instance, pump
 * forwards frames to it, and close, the destructor and move assignment return it to the library
 * once, because the handle is exchanged for null.
 */
#include "play/speaker.h"

#include <utility>

namespace gw {

Speaker::~Speaker() { close(); }

// The moved-from speaker keeps its library pointer but no handle, so its destructor closes
// nothing.
Speaker::Speaker(Speaker&& other) noexcept : audio_(other.audio_), handle_(std::exchange(other.handle_, nullptr)) {}

Speaker& Speaker::operator=(Speaker&& other) noexcept {
  if (this != &other) {
    close();
    audio_ = other.audio_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

int Speaker::open(AudioLibrary& audio) {
  close();
  audio_ = &audio;
  _TTulvar* h = nullptr;
  const int ret = audio.playback_open(&h);
  if (ret != 0) return ret;
  handle_ = h;
  return 0;
}

int Speaker::pump(const std::uint8_t* frame, int length) {
  if (!handle_) return -1;
  return audio_->playback_pump(handle_, frame, length);
}

void Speaker::close() {
  if (_TTulvar* h = std::exchange(handle_, nullptr)) audio_->playback_close(h);
}

}  // namespace gw
