// A shared library carrying the static copy of the data channel library, as the producer
// does: only its own function may be exported.
#include "wbt/wbt.h"

extern "C" __attribute__((visibility("default"))) int WbtProbe_Run() {
  const int r = WBT_StartUp();
  WBT_CleanUp();
  return r;
}
