// Millisecond tick of the monotonic clock, replaceable in tests, and sleeping.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "obl/obl.h"
#include "obl_internal.h"

extern "C" {

uint32_t OBL_GetTickCount(void) {
  if (OBL_TickHook hook = obl::library().tickHook.load()) return hook();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncation to 32 bits is the point: the count wraps like the system tick it replaces.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void OBL_SetTickHook(OBL_TickHook hook) { obl::library().tickHook.store(hook); }

void OBL_Sleep(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

int OBL_GetCurrentThreadId(void) { return static_cast<int>(syscall(SYS_gettid)); }

}  // extern "C"
