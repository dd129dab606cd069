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

// The log's process-wide state. lock guards `buffer` and every call of the callback (the
// callback sees one line at a time).
struct LogState {
  std::mutex lock;
  std::atomic<void (*)(int, const char*)> fun{nullptr};
  char buffer[1024];
};

LogState& log_state() {
  static LogState s;
  return s;
}

const char* yst_level(int level) { return level == 2 ? "XX" : "EX"; }

void emit(int level, const char* ystLevel, const char* format, va_list ap) {
  char line[4096];
  std::vsnprintf(line, sizeof line, format, ap);
  xlprintf(ystLevel, "%s\r\n", line);
  LogState& st = log_state();
  if (auto fun = st.fun.load()) {
    std::lock_guard<std::mutex> guard(st.lock);
    // At most 1023 characters reach the callback.
    const size_t n = strnlen(line, sizeof st.buffer - 1);
    std::memcpy(st.buffer, line, n);
    st.buffer[n] = 0;
    fun(level, st.buffer);
  }
}

}  // namespace

void setLogFun(void (*fun)(int level, const char* text)) { log_state().fun.store(fun); }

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
