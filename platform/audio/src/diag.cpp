#include "audiodev/diag.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace audiodev {
namespace {

// The diagnostic print's process-wide state in this library copy (its interface has no
// handle). Lock discipline: `mutex` guards the sink; it is held while a line is written so
// that lines from the playing thread and from ALSA never interleave and a sink is never
// called after it was replaced. A sink must not print through here again. Never destroyed:
// ALSA or a playing thread may still print while the process ends.
struct Diag {
  std::mutex mutex;
  DiagSink sink = nullptr;
  void* user = nullptr;
};

Diag& diag() {
  static Diag* const d = new Diag;
  return *d;
}

}  // namespace

void diag_print(std::string_view text) {
  Diag& d = diag();
  std::lock_guard lock(d.mutex);
  if (d.sink) {
    d.sink(d.user, text);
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
  Diag& d = diag();
  std::lock_guard lock(d.mutex);
  d.sink = sink;
  d.user = user;
}

}  // namespace audiodev
