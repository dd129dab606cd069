#include "audiodev/diag.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace audiodev {
namespace {

// Guards the sink; held while a line is written so that lines from the playing thread and
// from ALSA never interleave and a sink is never called after it was replaced.
std::mutex g_mutex;
DiagSink g_sink = nullptr;
void* g_user = nullptr;

}  // namespace

void diag_print(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    g_sink(g_user, text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void diag_printf(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  diag_print(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

void set_diag_sink(DiagSink sink, void* user) {
  std::lock_guard lock(g_mutex);
  g_sink = sink;
  g_user = user;
}

}  // namespace audiodev
