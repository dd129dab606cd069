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

namespace obl {

// Never destroyed: a thread may still print or read the time while the process ends.
Library& library() {
  static Library* const lib = new Library;
  return *lib;
}

}  // namespace obl

namespace {

using obl::library;
using obl::Started;

// The first start-up: the handle table and the library's mutexes.
int first_startup() {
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
  library().started = std::move(s);
  OBL_Printf("OBL_Startup ok: %s.\r\n", obl::kVersion);
  return 0;
}

}  // namespace

extern "C" {

int OBL_Startup(void) {
  return library().count.start(first_startup, [] { OBL_Printf("OBL_Startup already: %s.\r\n", obl::kVersion); });
}

int OBL_Cleanup(void) {
  return library().count.stop([] {
    // The log system above us is already closed here, so this line goes to standard output.
    std::printf("OBL_Cleanup ok: %s.\r\n", obl::kVersion);
    std::fflush(stdout);
    Started& s = library().started;
    OBLMutex_Delete(s.generalMutex);
    OBLMutex_Delete(s.timeMutex);
    OBLMutex_Delete(s.tableMutex);
    s = Started{};
  });
}

void OBL_SetPrintHook(OBL_PrintHook hook) { library().printHook.store(hook); }

int OBL_Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r;
  if (OBL_PrintHook hook = library().printHook.load()) {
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
  std::lock_guard<std::mutex> lock(library().timeMutex);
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
