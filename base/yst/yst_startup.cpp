// Start and clean-up of the OS utilities, version report, fixed platform figures.
#include <mutex>

#include "obl/obl.h"
#include "yst/dns.h"
#include "yst/yst.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"

namespace {

constexpr const char* kVersion = ystlog::kYstVersion;

// Guards g_count; start and clean-up of the layers below run under it, so a second
// starter waits until the first has finished.
std::mutex g_startMutex;
int g_count = 0;

}  // namespace

extern "C" {

int YST_Startup(void) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_count > 0) {
    ++g_count;
    xprintf("YST_Startup already.\r\n");
    return 0;
  }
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
  ++g_count;
  xprintf("YST_Startup ok: %s.\r\n", kVersion);
  return 0;
}

int YST_Cleanup(void) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_count <= 0) return 0;
  if (--g_count > 0) return g_count;
  xprintf("YST_Cleanup ok.\r\n");
  DNS_Cleanup();
  YSTLog_Close();
  OBL_Cleanup();
  return 0;
}

void YST_ReportVersion(void* user, OBL_VersionFunc func) {
  OBL_ReportVersion(user, func);
  if (func) func(user, "YST", kVersion);
}

int YST_GetCpuRate(void) { return 30; }
int YST_GetMemRate(void) { return 40; }

}  // extern "C"
