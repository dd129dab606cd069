// Library start-up and clean-up, log callback, version.
#include "nk/NK.h"
#include "nksession/engine.h"
#include "yst/yst.h"

namespace {
// Called once at process start and end, as the interface says; not locked.
int g_startCount = 0;

void packetLog(const char* line) { nk::log(1, "%s", line); }
}  // namespace

extern "C" {

int NK_Startup(void) {
  if (g_startCount == 0) {
    if (YST_Startup() != 0) return -1;
    llNKPacket_SetLogFn(packetLog);
  }
  ++g_startCount;
  return 0;
}

void NK_Cleanup(void) {
  if (g_startCount <= 0) return;
  if (--g_startCount == 0) YST_Cleanup();
}

void NK_SetLogFun(NK_LogFun fun) { nk::setLogFun(fun); }

int NK_ReportVersion(void* context, NK_VersionFun fun) {
  if (!fun) return -1;
  return fun(context, "NK", nk::kVersion);
}

}  // extern "C"
