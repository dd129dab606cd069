// The recorder object and the process-wide state of this library copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audiocodec/audio_frame_decoder.h"
#include "avi/avi_writer.h"
#include "lifetime/start_count.h"

namespace avirecorder {

// What this library copy holds for the whole process (its interface has no library handle).
//
// Lock discipline: `lock` guards every AVI writer call and every field of every recorder.
// Nothing is called while it is held except the AVI writer and the decoder set, which take
// no lock of their own. The count's lock is a leaf: start-up and clean-up run nothing
// under it.
struct RecorderLibrary {
  lifetime::StartCount count;
  std::mutex lock;
  // The size limit given to every file opened from now on; tests lower it to show the
  // refusal without writing 2 GiB.
  std::atomic<std::uint64_t> file_limit{platform::avi::kAvi10Limit};
};

// The state in use (lifetime::ProcessState): the library's own (which lives for the process,
// as a program may end while a thread still records), or the one a test put in place.
RecorderLibrary& recorder_library();
// Puts `fresh` in place (nullptr: the library's own again): tests only, while no recorder is
// open.
void use_recorder_library(RecorderLibrary* fresh);

inline std::mutex& recorder_lock() { return recorder_library().lock; }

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
