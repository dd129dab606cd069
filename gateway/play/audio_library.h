// The two audio libraries as plays use them: the decode-and-play library for the speakers
// (the sound of video plays, the device's voice in a talk) and the capture-and-encode
// library for the microphone (talk and call). Plays reach them through this interface, which
// the play manager hands out, so that tests can stand in for the sound devices.
#pragma once

#include <cstdint>

#include "sorvel/sorvel.h"
#include "sorvel/sorvel_ready.h"
#include "tulvar/tulvar.h"

namespace gw {

class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;

  // Tulvar_Open, Tulvar_PumpFrame, Tulvar_Close.
  virtual int playback_open(_TTulvar** out);
  virtual int playback_pump(_TTulvar* handle, const void* frame, int size);
  virtual void playback_close(_TTulvar* handle);

  // Sorvel_Open, Sorvel_ReadFrame, Sorvel_Close.
  virtual int capture_open(std::uint16_t plugin_codec_id, const char* codec_name, std::uint32_t first_timestamp,
                           _TSorvel** out);
  virtual int capture_read(_TSorvel* handle, void* buffer, int size);
  virtual void capture_close(_TSorvel* handle);
  // Sorvel_GetReadyFd: readable while captured frames wait, and once the close begins; -1
  // when the microphone offers nothing to sleep on (it is then asked on a clock).
  virtual int capture_ready_fd(_TSorvel* handle);

  // The libraries themselves.
  static AudioLibrary& system();
};

}  // namespace gw
