// NK's log lines: YSTLog when their level is on there, and the caller's callback when one is
// installed; a line that goes to neither costs a test of its level.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "nksession/engine.h"
#include "text/secrets.h"
#include "yst/ystlog.h"

namespace nk {
namespace {

constexpr const char* kMessageLevel = "llnk_msg";

// The log's process-wide state. lock guards `buffer` and every call of the callback (the
// callback sees one line at a time).
struct LogState {
  std::mutex lock;
  std::atomic<void (*)(int, const char*)> fun{nullptr};
  char buffer[1024];
  std::atomic<std::size_t> messageLines{0};
  std::atomic<std::size_t> messageTexts{0};
};

LogState& log_state() {
  static LogState s;
  return s;
}

const char* yst_level(int level) { return level == 2 ? "XX" : "EX"; }

// Callers have asked logWanted() first.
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

bool logWanted(const char* ystLevel) { return log_state().fun.load() != nullptr || YSTLog_IsLevelOn(ystLevel) != 0; }

void setLogFun(void (*fun)(int level, const char* text)) { log_state().fun.store(fun); }

void log(int level, const char* format, ...) {
  if (!logWanted(yst_level(level))) return;
  va_list ap;
  va_start(ap, format);
  emit(level, yst_level(level), format, ap);
  va_end(ap);
}

void logMessage(const char* format, ...) {
  if (!logWanted(kMessageLevel)) return;
  log_state().messageLines.fetch_add(1, std::memory_order_relaxed);
  va_list ap;
  va_start(ap, format);
  emit(2, kMessageLevel, format, ap);
  va_end(ap);
}

void logMessageText(const Instance* in, const char* what, const uint32_t* transId, const char* body, int length) {
  // A message may be megabytes: nothing of it is masked for a line that goes nowhere.
  if (!logWanted(kMessageLevel)) return;
  log_state().messageTexts.fetch_add(1, std::memory_order_relaxed);
  const std::string text = text::mask_secrets({body, strnlen(body, static_cast<size_t>(length))});
  if (transId)
    logMessage("[%s] %s ok: trans=%u\r\n%s.", in->epid.c_str(), what, *transId, text.c_str());
  else
    logMessage("[%s] %s ok:\r\n%s.", in->epid.c_str(), what, text.c_str());
}

MessageLogCost messageLogCost() {
  const LogState& st = log_state();
  return MessageLogCost{st.messageLines.load(), st.messageTexts.load()};
}

void logAt(const char* ystLevel, const char* format, ...) {
  if (!logWanted(ystLevel)) return;
  va_list ap;
  va_start(ap, format);
  emit(2, ystLevel, format, ap);
  va_end(ap);
}

}  // namespace nk
