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

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int first_startup(const char* pluginPath, const char* shmName) {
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
    if (is_directory(pluginPath)) {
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
  library().mode.store(mode, std::memory_order_release);
  return 0;
}

void last_cleanup() {
  const render::DecodeMode mode = library().mode.load(std::memory_order_acquire);
  if (mode == render::DecodeMode::kSharedMemory) shmdec::SHM_CSVD_GlobalClose();
  if (mode == render::DecodeMode::kPlugin) csvd::CSVD_GlobalClose();
  KwTimer_Cleanup();
  AudioFrameDecoder_Cleanup();
  AviRecorder_Cleanup();
}

}  // namespace

Library& library() {
  static Library* const lib = new Library;
  return *lib;
}

}  // namespace belmar

extern "C" {

BELMAR_API int Belmar_Startup(const char* pluginPath) { return Belmar_Startup2(pluginPath, nullptr); }

BELMAR_API int Belmar_Startup2(const char* pluginPath, const char* shmName) {
  return belmar::library().count.start([&] { return belmar::first_startup(pluginPath, shmName); });
}

BELMAR_API void Belmar_Cleanup(void) { belmar::library().count.stop(belmar::last_cleanup); }

}  // extern "C"
