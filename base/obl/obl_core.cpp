// Start count, print hook, version report, local time and address conversion.
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "obl/obl.h"
#include "obl_internal.h"

namespace {

struct Started {
  std::unique_ptr<std::array<uint8_t, 1024>> table;  // shared table, 0xFF-filled
  OBLMutex* tableMutex = nullptr;
  OBLMutex* timeMutex = nullptr;
  OBLMutex* generalMutex = nullptr;
};

// Lock discipline: g_startMutex guards g_count and g_started; it is a leaf except that
// the log lines of start and clean-up are printed while it is held (printing never calls
// back into start or clean-up).
std::mutex g_startMutex;
int g_count = 0;
Started g_started;

std::atomic<OBL_PrintHook> g_printHook{nullptr};
// Local-time conversion may touch the time-zone state of the C library; serialise it
// even before start so that OBL_LocalTime is usable at any time.
std::mutex g_timeMutex;

}  // namespace

extern "C" {

int OBL_Startup(void) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_count > 0) {
    ++g_count;
    OBL_Printf("OBL_Startup already: %s.\r\n", obl::kVersion);
    return 0;
  }
  Started s;
  s.tableMutex = OBLMutex_Create();
  if (!s.tableMutex) {
    OBL_Printf("OBL_Startup OBLSh_Startup failed.\r\n");
    return -3;
  }
  s.table = std::make_unique<std::array<uint8_t, 1024>>();
  s.table->fill(0xFF);
  s.timeMutex = OBLMutex_Create();
  if (!s.timeMutex) {
    OBL_Printf("OBL_Startup OBLMutex_Create failed.\r\n");
    OBLMutex_Delete(s.tableMutex);
    return -4;
  }
  s.generalMutex = OBLMutex_Create();
  if (!s.generalMutex) {
    OBL_Printf("OBL_Startup OBLMutex_Create1 failed.\r\n");
    OBLMutex_Delete(s.timeMutex);
    OBLMutex_Delete(s.tableMutex);
    return -5;
  }
  g_started = std::move(s);
  OBL_Printf("OBL_Startup ok: %s.\r\n", obl::kVersion);
  ++g_count;
  return 0;
}

int OBL_Cleanup(void) {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_count <= 0) return 0;
  if (--g_count > 0) return g_count;
  // The log system above us is already closed here, so this line goes to standard output.
  std::printf("OBL_Cleanup ok: %s.\r\n", obl::kVersion);
  std::fflush(stdout);
  OBLMutex_Delete(g_started.generalMutex);
  OBLMutex_Delete(g_started.timeMutex);
  OBLMutex_Delete(g_started.tableMutex);
  g_started = Started{};
  return 0;
}

void OBL_SetPrintHook(OBL_PrintHook hook) { g_printHook.store(hook); }

int OBL_Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r;
  if (OBL_PrintHook hook = g_printHook.load()) {
    r = hook(format, args);
  } else {
    r = std::vprintf(format, args);
  }
  va_end(args);
  return r;
}

void OBL_ReportVersion(void* user, OBL_VersionFunc func) {
  if (func) func(user, "OBL", obl::kVersion);
}

void OBL_LocalTime(struct tm* out) {
  if (!out) return;
  time_t now = time(nullptr);
  std::lock_guard<std::mutex> lock(g_timeMutex);
  localtime_r(&now, out);
}

uint32_t OBL_AddrToU32(const char* dotted) {
  if (!dotted) return INADDR_NONE;
  return inet_addr(dotted);
}

char* OBL_U32ToAddr(uint32_t addr, char* buffer) {
  if (!buffer) return buffer;
  std::memset(buffer, 0, 16);
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);  // network order: first byte first
  std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buffer;
}

}  // extern "C"
