// Life of the recorder: global start and stop, open and close, the audio-only switch and
// audio decoding.
#include "avirecorder/avi_recorder.h"

#include <new>
#include <span>

#include "lifetime/process_state.h"
#include "media/audio_frame.h"
#include "recorder_state.h"

namespace avirecorder {

namespace {

constinit lifetime::ProcessState<RecorderLibrary> library_state;

}  // namespace

RecorderLibrary& recorder_library() { return library_state.get(); }

void use_recorder_library(RecorderLibrary* fresh) { library_state.use(fresh); }

}  // namespace avirecorder

using avirecorder::recorder_lock;

extern "C" {

int AviRecorder_Startup(const char* /*pluginDir*/) {
  // Plug-in mode is the decoder set's, decided by its own start-up with the same folder.
  return avirecorder::recorder_library().count.start([] { return 0; });
}

void AviRecorder_Cleanup(void) {
  avirecorder::recorder_library().count.stop([] {});
}

int AviRecorder_Open(const char* path, AviRecorder** out) {
  if (!path || !out) return -1;
  auto* rec = new (std::nothrow) AviRecorder;
  if (!rec) return -1;
  for (auto& a : rec->audio) {
    a.decoder = AudioFrameDecoder_Create();
    if (!a.decoder) {
      AviRecorder_Close(rec);
      return -1;
    }
  }
  {
    std::lock_guard<std::mutex> hold(recorder_lock());
    rec->file.set_size_limit(avirecorder::recorder_library().file_limit);
    if (rec->file.create(path) != 0) {
      for (auto& a : rec->audio) AudioFrameDecoder_Delete(a.decoder);
      delete rec;
      return -1;
    }
  }
  *out = rec;
  return 0;
}

int AviRecorder_Close(AviRecorder* rec) {
  if (!rec) return 0;
  int result;
  {
    std::lock_guard<std::mutex> hold(recorder_lock());
    result = rec->file.close();
  }
  for (auto& a : rec->audio) AudioFrameDecoder_Delete(a.decoder);
  delete rec;
  return result;
}

int AviRecorder_GetSizes(AviRecorder* rec, unsigned long long* fileBytes, unsigned long long* indexBytes) {
  if (!rec) return -1;
  std::lock_guard<std::mutex> hold(recorder_lock());
  if (fileBytes) *fileBytes = rec->file.finished_size();
  if (indexBytes) *indexBytes = rec->file.index_bytes();
  return 0;
}

int AviRecorder_SetAudioOnly(AviRecorder* rec, int on) {
  if (!rec) return -1;
  std::lock_guard<std::mutex> hold(recorder_lock());
  rec->audio_only = on != 0;
  return 0;
}

int AviRecorder_DecodeAudio(AudioFrameDecoder* decoder, const void* frame, int length, short** pcm) {
  if (!decoder || !frame || length <= 0) return -1;
  // A frame announcing more than it holds is refused whole rather than stored in part.
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(frame), static_cast<std::size_t>(length));
  if (!media::audio_frame_is_whole(bytes)) return -1;
  const int n = AudioFrameDecoder_Decode(decoder, frame, length, 0, pcm);
  return n > 0 ? n : -1;
}

}  // extern "C"
