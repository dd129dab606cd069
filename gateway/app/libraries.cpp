#include "app/libraries.h"

#include <cstdio>

#include "belmar/belmar.h"
#include "nk/NK.h"
#include "wbt/wbt.h"

namespace gw {

void start_libraries() {
  // Only the render library's result is looked at: without it the H.265 plays fail and
  // everything else is served as usual.
  WBT_StartUp();
  NK_Startup();
  const int ret = Belmar_Startup(nullptr);
  if (ret != 0) {
    std::printf("WBT2YUV_Startup.. Belmar_Startup.. failed! ret=%d cpszDLLPath=%s\n", ret, "(null)");
    std::fflush(stdout);
  }
}

void cleanup_libraries() {
  Belmar_Cleanup();
  NK_Cleanup();
  WBT_CleanUp();
}

}  // namespace gw
