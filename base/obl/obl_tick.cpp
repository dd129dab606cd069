// Millisecond tick of the monotonic clock, replaceable in tests, and sleeping.
#include <pthread.h>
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

int OBL_GetCurrentThreadId(void) {
  // Every log line asks for its thread's id; the system call is made once per thread (and
  // again in a forked child, whose one thread has a new id but the parent's cache).
  static std::atomic<unsigned> forks{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local unsigned generation = ~0u;
  thread_local int id = 0;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (generation != now) {
    id = static_cast<int>(syscall(SYS_gettid));
    generation = now;
  }
  return id;
}

}  // extern "C"
