/*
 * Supplies the process-wide ALSA back end, whose opens forward to the alsa stream functions, and
 * sends ALSA's own error lines through diag_printf. The error handler is installed once, before
 * the back end is first returned.
 */
#include "audiodev/alsa_backend.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "alsa_streams.h"
#include "audiodev/diag.h"

namespace audiodev {
namespace {

// ALSA reports its own failures (unknown device, bad configuration) as text lines; they
// belong with the library's other diagnostics.
void alsa_error_line(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char msg[400];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than the 400-byte buffer are cut short.
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The ': reason' tail appears only for a nonzero err, and the line carries its own \r\n ending.
  diag_printf("ALSA lib %s:%d:(%s) %s%s%s\r\n", file ? file : "?", line, function ? function : "?", msg,
              err ? ": " : "", err ? snd_strerror(err) : "");
}

class AlsaBackend final : public AudioBackend {
 public:
  int open_playback(const std::string& name, unsigned rate, unsigned channels,
                    std::unique_ptr<PlaybackStream>* out) override {
    return alsa::open_playback(name, rate, channels, out);
  }
  int open_capture(const std::string& name, unsigned rate, unsigned channels,
                   std::unique_ptr<CaptureStream>* out) override {
    return alsa::open_capture(name, rate, channels, out);
  }
};

}  // namespace

AudioBackend& alsa_backend() {
  static std::once_flag once;
  // call_once keeps concurrent first calls from installing the handler twice.
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_error_line); });
  static AlsaBackend backend;
  return backend;
}

}  // namespace audiodev
