// Start-up and clean-up of the library, counted: the first start-up starts the timer
// service, the AVI recorder's global part and the audio decoders and fixes the decoding
// mode (built-in decoders; with a plug-in directory, its plug-ins, or the decoder server
// when a shared-memory name is given too), the last clean-up stops them.
#include "library.h"

#include <sys/stat.h>

#include "audiocodec/audio_frame_decoder.h"
#include "avirecorder/avi_recorder.h"
#include "belmar/belmar.h"
#include "kwtimer/kw_timer.h"
#include "plugin/csvd.h"
#include "render/console.h"
#include "shm/shm_client.h"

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
  render::DecodeMode mode = render::DecodeMode::kBuiltIn;
  if (pluginPath) {
    render::console_line("[%08X] CSVD_GlobalInit: path=%s.\r\n", static_cast<unsigned>(render::tick_ms()), pluginPath);
    if (belmar::is_directory(pluginPath)) {
      const bool shm = shmName != nullptr;
      const int r = shm ? shmdec::SHM_CSVD_GlobalInit(shmName) : csvd::CSVD_GlobalInit(pluginPath);
      if (r != 0) {
        KwTimer_Cleanup();
        AudioFrameDecoder_Cleanup();
        AviRecorder_Cleanup();
        return -6;
      }
      mode = shm ? render::DecodeMode::kSharedMemory : render::DecodeMode::kPlugin;
    }
  }
  g_mode = mode;
  ++g_count;
  return 0;
}

BELMAR_API void Belmar_Cleanup(void) {
  std::lock_guard<std::mutex> hold(g_startup_lock);
  if (g_count == 0 || --g_count > 0) return;
  if (g_mode == render::DecodeMode::kSharedMemory) shmdec::SHM_CSVD_GlobalClose();
  if (g_mode == render::DecodeMode::kPlugin) csvd::CSVD_GlobalClose();
  KwTimer_Cleanup();
  AudioFrameDecoder_Cleanup();
  AviRecorder_Cleanup();
}

}  // extern "C"
