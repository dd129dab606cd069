#include "app/libraries.h"

#include <cstdio>

#include "app/ffmpeg_log.h"
#include "belmar/belmar.h"
#include "dremon/dremon.h"
#include "nk/NK.h"
#include "sorvel/sorvel.h"
#include "tulvar/tulvar.h"
#include "vylog/vylog.h"
#include "wbt/wbt.h"

namespace gw {

// The data channel and the signalling client first, then the media libraries in the order
// decode-and-play, capture-and-encode, recording writer, render library; clean-up takes
// the render library, decode-and-play, capture-and-encode and the recording writer down
// before the signalling client and the data channel. No plug-in directory is given. Only
// the render library's result is looked at: without it the H.265 plays fail and everything
// else is served as usual.
void start_libraries() {
  route_ffmpeg_log_to_logger();  // before any library routes it elsewhere
  WBT_StartUp();
  NK_Startup();
  VYLOG_DEBUG(vylog_logger(), "App startup.. media libraries");
  Tulvar_Startup(nullptr);
  Sorvel_Startup(nullptr);
  Dremon_Startup(nullptr);
  const int ret = Belmar_Startup(nullptr);
  if (ret != 0) {
    std::printf("WBT2YUV_Startup.. Belmar_Startup.. failed! ret=%d cpszDLLPath=%s\n", ret, "(null)");
    std::fflush(stdout);
  }
}

void cleanup_libraries() {
  VYLOG_DEBUG(vylog_logger(), "App cleanup.. media libraries");
  Belmar_Cleanup();
  Tulvar_Cleanup();
  Sorvel_Cleanup();
  Dremon_Cleanup();
  NK_Cleanup();
  WBT_CleanUp();
}

}  // namespace gw
