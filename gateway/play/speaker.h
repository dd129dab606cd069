// A play's speaker output: one instance of the decode-and-play library, held from the
// play's open to its close. The play pumps into it on the play thread and takes it out
// under its step lock to close it, so that no pump runs while the instance is closed.
#pragma once

#include <cstdint>

#include "play/audio_library.h"

namespace gw {

class Speaker {
 public:
  Speaker() = default;
  // An instance still held is closed.
  ~Speaker();
  Speaker(Speaker&& other) noexcept;
  Speaker& operator=(Speaker&& other) noexcept;
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Opens an instance on the default output device: 0, or the library's code (nothing held).
  int open(AudioLibrary& audio);
  bool is_open() const { return handle_ != nullptr; }
  // Queues a copy of one media audio frame: the library's result; -1 when nothing is open.
  // A frame the library refuses (its queue is full) is lost.
  int pump(const std::uint8_t* frame, int length);
  // Closes the instance once; later calls do nothing.
  void close();

 private:
  AudioLibrary* audio_ = nullptr;
  _TTulvar* handle_ = nullptr;
};

}  // namespace gw
