/*
 * Keeps the process-wide log sink in an atomic and formats lines for it, and provides a strict
 * integer parser shared by the message code. Lines are dropped until NkMsg_SetLogSink stores a
 * sink.
 */
#include "msg_log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "nkmsg/platform_message.h"

namespace nkmsg_detail {

namespace {
// The message library's one piece of process-wide state: set once at start-up by the owning
// library, read from any thread.
std::atomic<NkMsgLogSink>& log_sink() {
  static std::atomic<NkMsgLogSink> sink{nullptr};
  return sink;
}
}  // namespace

void log_line(const char* format, ...) {
  NkMsgLogSink sink = log_sink().load(std::memory_order_acquire);
  if (sink == nullptr) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line - 2, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf wrote at most 253 characters; len is clamped to that so CR, LF and NUL still fit. A
  // 300-character message is cut to 253, and its NUL lands at index 255.
  size_t len = static_cast<size_t>(n) < sizeof line - 3 ? static_cast<size_t>(n) : sizeof line - 3;
  line[len] = '\r';
  line[len + 1] = '\n';
  line[len + 2] = '\0';
  sink(line);
}

bool parse_int(const char* text, int* out) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '-') ++p;
  // Checking every character first keeps strtol from accepting leading spaces, a '+' or trailing
  // text; a lone '-' fails here.
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace nkmsg_detail

extern "C" void NkMsg_SetLogSink(NkMsgLogSink sink) { nkmsg_detail::log_sink().store(sink, std::memory_order_release); }
