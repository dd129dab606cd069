// Start and clean-up of the OS utilities, version report, fixed platform figures.
#include <mutex>

#include "lifetime/start_count.h"
#include "obl/obl.h"
#include "yst/dns.h"
#include "yst/yst.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace {

constexpr const char* kVersion = ystlog::kYstVersion;

// Start-up and clean-up of the layers below run under the count's lock, so a second
// starter waits until the first has finished.
struct YstLibrary;
lifetime::StartCount& start_count() { return lifetime::count_of<YstLibrary>(); }

int first_startup() {
  int r = OBL_Startup();
  if (r != 0) {
    xprintf("YST_Startup OBL_Startup failed: %d.\r\n", r);
    return -2;
  }
  r = DNS_Init();
  if (r != 0) {
    xprintf("YST_Startup DNS_Init failed: %d.\r\n", r);
    OBL_Cleanup();
    return -3;
  }
  OBL_SetPrintHook(xvprintf);
  xprintf("YST_Startup ok: %s.\r\n", kVersion);
  return 0;
}

}  // namespace

extern "C" {

int YST_Startup(void) {
  return start_count().start(first_startup, [] { xprintf("YST_Startup already.\r\n"); });
}

int YST_Cleanup(void) {
  return start_count().stop([] {
    xprintf("YST_Cleanup ok.\r\n");
    DNS_Cleanup();
    YSTLog_Close();
    OBL_Cleanup();
  });
}

void YST_ReportVersion(void* user, OBL_VersionFunc func) {
  OBL_ReportVersion(user, func);
  if (func) func(user, "YST", kVersion);
}

int YST_GetCpuRate(void) { return 30; }
int YST_GetMemRate(void) { return 40; }

}  // extern "C"
