/*
 * Forwards each call unchanged to the Tulvar playback functions or the Sorvel capture functions
 * and returns their results. Because the methods are virtual, another AudioLibrary can stand in,
 * while system() hands out the one real instance.
 */
#include "play/audio_library.h"

namespace gw {

int AudioLibrary::playback_open(_TTulvar** out) { return Tulvar_Open(out); }

int AudioLibrary::playback_pump(_TTulvar* handle, const void* frame, int size) {
  return Tulvar_PumpFrame(handle, frame, size);
}

void AudioLibrary::playback_close(_TTulvar* handle) { Tulvar_Close(handle); }

int AudioLibrary::capture_open(std::uint16_t plugin_codec_id, const char* codec_name, std::uint32_t first_timestamp,
                               _TSorvel** out) {
  return Sorvel_Open(plugin_codec_id, codec_name, first_timestamp, out);
}

int AudioLibrary::capture_read(_TSorvel* handle, void* buffer, int size) {
  return Sorvel_ReadFrame(handle, buffer, size);
}

void AudioLibrary::capture_close(_TSorvel* handle) { Sorvel_Close(handle); }

int AudioLibrary::capture_ready_fd(_TSorvel* handle) { return Sorvel_GetReadyFd(handle); }

// A function-local static, made on first call and shared by every caller.
AudioLibrary& AudioLibrary::system() {
  static AudioLibrary libraries;
  return libraries;
}

}  // namespace gw
