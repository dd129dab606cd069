// Start-up and clean-up of the library, counted: the first start-up starts the timer
// service and fixes the decoding mode, the last clean-up stops it.
#include "library.h"

#include <sys/stat.h>

#include "audiocodec/audio_frame_decoder.h"
#include "avirecorder/avi_recorder.h"
#include "belmar/belmar.h"
#include "kwtimer/kw_timer.h"
#include "render/console.h"

namespace belmar {

namespace {

// Lock discipline: g_startup_lock guards g_count and g_mode; the start-up and clean-up
// calls take it and no other lock of the library while they hold it, except the timer
// service's own.
std::mutex g_startup_lock;
int g_count = 0;
render::DecodeMode g_mode = render::DecodeMode::kBuiltIn;

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::mutex& api_lock() {
  static std::mutex lock;
  return lock;
}

render::DecodeMode decode_mode() {
  std::lock_guard<std::mutex> hold(g_startup_lock);
  return g_mode;
}

}  // namespace belmar

using belmar::g_count;
using belmar::g_mode;
using belmar::g_startup_lock;

extern "C" {

BELMAR_API int Belmar_Startup(const char* pluginPath) { return Belmar_Startup2(pluginPath, nullptr); }

BELMAR_API int Belmar_Startup2(const char* pluginPath, const char* shmName) {
  (void)shmName;  // names the shared-memory decoder, which this build does not have
  std::lock_guard<std::mutex> hold(g_startup_lock);
  if (g_count > 0) {
    ++g_count;
    return 0;
  }
  // The AVI recorder's global part, with the audio decoder set it decodes through (plug-in
  // decoding when the path names a plug-in directory).
  AviRecorder_Startup(pluginPath);
  AudioFrameDecoder_Startup(pluginPath);
  if (KwTimer_Startup() != 0) {
    AudioFrameDecoder_Cleanup();
    AviRecorder_Cleanup();
    return -4;
  }
  if (pluginPath) {
    render::console_line("[%08X] CSVD_GlobalInit: path=%s.\r\n", static_cast<unsigned>(render::tick_ms()),
                         pluginPath);
    if (belmar::is_directory(pluginPath)) {
      // Decoder plug-ins and the shared-memory decoder are not part of this build.
      KwTimer_Cleanup();
      AudioFrameDecoder_Cleanup();
      AviRecorder_Cleanup();
      return -6;
    }
  }
  g_mode = render::DecodeMode::kBuiltIn;
  ++g_count;
  return 0;
}

BELMAR_API void Belmar_Cleanup(void) {
  std::lock_guard<std::mutex> hold(g_startup_lock);
  if (g_count == 0 || --g_count > 0) return;
  KwTimer_Cleanup();
  AudioFrameDecoder_Cleanup();
  AviRecorder_Cleanup();
}

}  // extern "C"
