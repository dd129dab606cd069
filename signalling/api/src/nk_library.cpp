// Library start-up and clean-up, log callback, version.
#include <cstring>

#include "nk/NK.h"
#include "nkmsg/platform_message.h"
#include "nksession/engine.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {
// Called once at process start and end, as the interface says; not locked.
int g_startCount = 0;

void packetLog(const char* line) { nk::log(1, "%s", line); }
// The envelope's lines end in CR LF already; the log adds its own.
void messageLog(const char* line) { nk::log(1, "%.*s", static_cast<int>(std::strcspn(line, "\r\n")), line); }
}  // namespace

extern "C" {

int NK_Startup(void) {
  if (g_startCount == 0) {
    if (YST_Startup() != 0) return -1;
    llNKPacket_SetLogFn(packetLog);
    NkMsg_SetLogSink(messageLog);
    static bool levels = false;
    if (!levels) {
      levels = true;
      YSTLog_RegisterCustomLevel("nka", "configuration and control requests");
      YSTLog_RegisterCustomLevel("wbta", "media token requests");
    }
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
