// NK's log lines: YSTLog always, and the caller's callback when one is installed.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "nksession/engine.h"
#include "yst/ystlog.h"

namespace nk {
namespace {

// Guards `g_buffer` and every call of the callback (the callback sees one line at a time).
std::mutex g_logLock;
std::atomic<void (*)(int, const char*)> g_logFun{nullptr};
char g_buffer[1024];

const char* yst_level(int level) { return level == 2 ? "XX" : "EX"; }

void emit(int level, const char* ystLevel, const char* format, va_list ap) {
  char line[4096];
  std::vsnprintf(line, sizeof line, format, ap);
  xlprintf(ystLevel, "%s\r\n", line);
  if (auto fun = g_logFun.load()) {
    std::lock_guard<std::mutex> guard(g_logLock);
    // At most 1023 characters reach the callback.
    const size_t n = strnlen(line, sizeof g_buffer - 1);
    std::memcpy(g_buffer, line, n);
    g_buffer[n] = 0;
    fun(level, g_buffer);
  }
}

}  // namespace

void setLogFun(void (*fun)(int level, const char* text)) { g_logFun.store(fun); }

void log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(level, yst_level(level), format, ap);
  va_end(ap);
}

void logMessage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(2, "llnk_msg", format, ap);
  va_end(ap);
}

void logAt(const char* ystLevel, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  emit(2, ystLevel, format, ap);
  va_end(ap);
}

}  // namespace nk
