// The exported calls of libTulvar over the instance core, on the ALSA back end.
#include "audiocodec/audio_frame_decoder.h"
#include "instance.h"
#include "lifetime/start_count.h"
#include "tulvar/tulvar.h"

namespace {

// Start-up and clean-up may come from different threads.
struct TulvarLibrary;
lifetime::StartCount& start_count() { return lifetime::count_of<TulvarLibrary>(); }

}  // namespace

extern "C" {

int Tulvar_Startup(const char* pluginDir) {
  return start_count().start([pluginDir] {
    AudioFrameDecoder_Startup(pluginDir);
    return 0;
  });
}

int Tulvar_Cleanup(void) {
  return start_count().stop([] { AudioFrameDecoder_Cleanup(); });
}

int Tulvar_Open(_TTulvar** out) {
  if (!out) return -2;
  return _TTulvar::open(tulvar::Deps{}, out);
}

void Tulvar_Close(_TTulvar* h) {
  if (h) h->close();
}

int Tulvar_SetWritePlayStreamCallback(_TTulvar* h, WritePlayStreamCallback cb, void* user) {
  return h ? h->set_callback(cb, user) : -1;
}

int Tulvar_PumpFrame(_TTulvar* h, const void* frame, int size) { return h ? h->pump(frame, size) : -1; }

int Tulvar_GetFrameVolume(_TTulvar* h) { return h ? h->volume() : 0; }

}  // extern "C"
