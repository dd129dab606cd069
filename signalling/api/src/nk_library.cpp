// Library start-up and clean-up, log callback, version.
#include <cstring>

#include "lifetime/start_count.h"
#include "nk/NK.h"
#include "nkmsg/platform_message.h"
#include "nksession/engine.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {
struct NkLibrary;
lifetime::StartCount& start_count() { return lifetime::count_of<NkLibrary>(); }

void packetLog(const char* line) { nk::log(1, "%s", line); }
// The envelope's lines end in CR LF already; the log adds its own.
void messageLog(const char* line) { nk::log(1, "%.*s", static_cast<int>(std::strcspn(line, "\r\n")), line); }
}  // namespace

extern "C" {

int NK_Startup(void) {
  return start_count().start([] {
    if (YST_Startup() != 0) return -1;
    llNKPacket_SetLogFn(packetLog);
    NkMsg_SetLogSink(messageLog);
    static bool levels = false;
    if (!levels) {
      levels = true;
      YSTLog_RegisterCustomLevel("nka", "configuration and control requests");
      YSTLog_RegisterCustomLevel("wbta", "media token requests");
    }
    return 0;
  });
}

void NK_Cleanup(void) {
  start_count().stop([] { YST_Cleanup(); });
}

void NK_SetLogFun(NK_LogFun fun) { nk::setLogFun(fun); }

int NK_ReportVersion(void* context, NK_VersionFun fun) {
  if (!fun) return -1;
  return fun(context, "NK", nk::kVersion);
}

}  // extern "C"
