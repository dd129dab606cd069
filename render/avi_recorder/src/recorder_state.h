// The recorder object and the process-wide recorder lock of this library copy.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audiocodec/audio_frame_decoder.h"
#include "avi/avi_writer.h"

namespace avirecorder {

// Guards every AVI writer call and every field of every recorder of this library copy.
// Nothing is called while it is held except the AVI writer and the decoder set, which take
// no lock of their own.
std::mutex& recorder_lock();

// Tests only: the size limit given to every file opened from now on (AVI 1.0's 2 GiB
// otherwise), to show the refusal without writing 2 GiB.
void set_file_limit_for_tests(std::uint64_t limit);
std::uint64_t file_limit();

struct VideoTrack {
  int stream = -1;  // AVI stream number once made
  std::uint8_t rate = 0;
  std::uint16_t width = 0, height = 0;
  bool started = false;  // the first key frame is written
  std::uint32_t first_ts = 0, last_ts = 0;
};

struct AudioTrack {
  AudioFrameDecoder* decoder = nullptr;
  int stream = -1;
  bool started = false;
  std::uint32_t first_ts = 0, last_ts = 0;
  std::uint32_t block = 0;  // PCM bytes of one frame
  std::uint32_t rate = 0;
  std::uint32_t duration_ms = 1;
  std::vector<std::uint8_t> silence;
};

}  // namespace avirecorder

struct AviRecorder {
  platform::avi::AviWriter file;
  bool audio_only = false;
  avirecorder::VideoTrack video;
  avirecorder::AudioTrack audio[2];  // 0 the stream's own audio, 1 the talk audio
};
