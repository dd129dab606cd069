// The exported calls of libTulvar over the instance core, on the ALSA back end.
#include <mutex>

#include "audiocodec/audio_frame_decoder.h"
#include "instance.h"
#include "tulvar/tulvar.h"

namespace {

// Guards the start-up count: start-up and clean-up may come from different threads.
std::mutex g_startup_mutex;
int g_startups = 0;

}  // namespace

extern "C" {

int Tulvar_Startup(const char* pluginDir) {
  std::lock_guard lock(g_startup_mutex);
  if (g_startups <= 0) AudioFrameDecoder_Startup(pluginDir);
  ++g_startups;
  return 0;
}

int Tulvar_Cleanup(void) {
  std::lock_guard lock(g_startup_mutex);
  if (g_startups <= 0) return 0;
  if (--g_startups == 0) AudioFrameDecoder_Cleanup();
  return g_startups;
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
