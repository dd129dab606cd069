// The process's logger, the front ends and Logable.
#include "vylog/vylog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log_impl.h"
#include "log_mutex.h"
#include "log_path.h"
#include "text/secrets.h"

namespace {

constexpr std::size_t kFrontBuffer = 10240;
constexpr std::size_t kLogableBuffer = 1024;
// One call in this many whose level is off still looks at the settings file (through its
// own ten-second clock), so that a level switched on there reaches the calls it concerns
// even when no other call is made; the rest cost a load and a test.
constexpr unsigned kOffCallsPerCheck = 64;

// The process's one logger. Never destroyed: a thread may still log while the process ends.
struct Logger {
  // Written once, after the logger has opened, and never reset: the front ends read it
  // without a lock.
  std::atomic<Log_Impl*> impl{nullptr};
  // flock serialises processes but not the threads of one process (they share the lock);
  // this covers those.
  std::mutex open_mutex;
};

Logger& logger() {
  static Logger* const l = new Logger;
  return *l;
}

// True when a call of `level` can end here: its level is off and this is not the call
// that looks at the settings file. Tested in each front end before va_start and before
// any call, so such a call costs a load and a test. The qualified call reads the atomic
// without going through the virtual table.
inline bool off_call(Log_Impl* log, std::uint32_t level) {
  thread_local unsigned t_off_calls = 0;
  return (log->config().Log_Cfg_T::level() & level) == 0 && ++t_off_calls % kOffCallsPerCheck != 0;
}

// False when the logger is silenced (output 0): nothing at all is done then.
__attribute__((format(printf, 3, 0))) bool front_end(Log_Impl* log, std::uint32_t level, const char* fmt, va_list ap) {
  // The settings file is looked at before the level decides whether to format: checked
  // later, a level just switched on would write this message empty; and a silenced
  // logger could never take an output of 0 back while the program runs.
  log->reload_config();
  if (log->config().output() == 0) return false;
  // A message whose level is off is neither formatted nor passed on (the writer would
  // drop it at the same test).
  if ((log->config().level() & level) == 0) return true;
  log->log_formatted(level, kFrontBuffer, fmt, ap);
  return true;
}

// front_end for a caller that has tested the level itself.
VYLOG_PRINTF(3, 4) bool pass_on(Log_Impl* log, std::uint32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool done = front_end(log, level, fmt, ap);
  va_end(ap);
  return done;
}

}  // namespace

int VYLOG_OPEN(const Log_Cfg_T& cfg) {
  Logger& state = logger();
  std::lock_guard<std::mutex> guard(state.open_mutex);
  vylog::Log_Win32_Process_Mutex singleton;
  // Failing to get the named lock only loses the serialisation of start-up.
  if (singleton.open("VY_Log_Singleton_Mutex") == 0) singleton.lock(-1);
  if (state.impl.load(std::memory_order_acquire) != nullptr) {
    singleton.unlock();
    singleton.close();
    return 0;
  }
  Log_Cfg_T copy(cfg);
  std::string file = copy.file();
  if (vylog::is_relative_path(file)) {
    std::string joined = vylog::module_dir(copy.module());
    if (vylog::join_path(joined, file)) copy.set_file(joined.c_str());
  }
  auto* log = new Log_Impl();
  int rc = log->open(&copy, nullptr);
  // Published only once open is done, so no thread ever sees a half-opened logger.
  state.impl.store(log, std::memory_order_release);
  singleton.unlock();
  singleton.close();
  return rc;
}

Log_Impl* vylog_logger() { return logger().impl.load(std::memory_order_acquire); }

void VYLOG_ERROR(Log_Impl* log, const char* fmt, ...) {
  if (log == nullptr) return;
  if (off_call(log, vylog::kLevelErr)) {
    // Like every error call that the logger does not silence, it flushes what is buffered.
    log->flush_output();
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  const bool done = front_end(log, vylog::kLevelErr, fmt, ap);
  va_end(ap);
  // Errors reach the disk at once, whatever the flush setting.
  if (done) log->flush_output();
}

void VYLOG_INFO(Log_Impl* log, const char* fmt, ...) {
  if (log == nullptr || off_call(log, vylog::kLevelInf)) return;
  va_list ap;
  va_start(ap, fmt);
  front_end(log, vylog::kLevelInf, fmt, ap);
  va_end(ap);
}

void VYLOG_DEBUG(Log_Impl* log, const char* fmt, ...) {
  if (log == nullptr || off_call(log, vylog::kLevelDbg)) return;
  va_list ap;
  va_start(ap, fmt);
  front_end(log, vylog::kLevelDbg, fmt, ap);
  va_end(ap);
}

bool vylog_debug_on(Log_Impl* log) {
  if (log == nullptr || off_call(log, vylog::kLevelDbg)) return false;
  // The level is on, or this is the call that looks at the settings file.
  log->reload_config();
  return log->config().output() != 0 && (log->config().level() & vylog::kLevelDbg) != 0;
}

std::string Logable::object_prefix(std::string_view kind, const void* self, std::string_view id) {
  char address[16];
  std::snprintf(address, sizeof address, "0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(self)));
  std::string out;
  out.reserve(kind.size() + 32);
  out.append("[").append(kind).append("=").append(address).append(", id=").append(text::short_id(id)).append("]");
  return out;
}

void Logable::log_v(int level, const char* fmt, va_list ap) const {
  Log_Impl* log = vylog_logger();
  if (log == nullptr) return;
  // The level is tested before the prefix is made and the text formatted (an object's
  // debug lines are the common case, and off in use), as the front ends test it.
  const std::uint32_t bit = level == vylog::kLevelErr   ? vylog::kLevelErr
                            : level == vylog::kLevelInf ? vylog::kLevelInf
                                                        : vylog::kLevelDbg;
  if (off_call(log, bit)) {
    if (bit == vylog::kLevelErr) log->flush_output();
    return;
  }
  char buf[kLogableBuffer] = {};
  const std::string prefix = log_prefix();
  std::size_t at = 0;
  if (!prefix.empty()) {
    at = std::min(prefix.size(), sizeof buf - 1);
    std::memcpy(buf, prefix.data(), at);
    if (at < sizeof buf - 1) buf[at++] = ' ';
  }
  std::vsnprintf(buf + at, sizeof buf - at, fmt, ap);
  // The text is passed on as data: a URI or XML body may hold '%' signs.
  const bool done = pass_on(log, bit, "%s", buf);
  // Errors reach the disk at once, whatever the flush setting.
  if (bit == vylog::kLevelErr && done) log->flush_output();
}

void Logable::log_debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(vylog::kLevelDbg, fmt, ap);
  va_end(ap);
}

void Logable::log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(vylog::kLevelInf, fmt, ap);
  va_end(ap);
}

void Logable::log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(vylog::kLevelErr, fmt, ap);
  va_end(ap);
}
