#include "audiocodec/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

#include "codec_library.h"
#include "diag.h"

namespace audiocodec {
namespace {

void print(int level, const char* text) {
  if (level > AV_LOG_WARNING)
    diag_print("FFmpeg: %s\n", text);
  else
    diag_print("FFmpeg %s: %s\n", level <= AV_LOG_ERROR ? "error" : "warning", text);
}

void callback(void* avcl, int level, const char* format, va_list args) {
  codec_library().ffmpeg.lines.log(avcl, level, format, args);
}

}  // namespace

FfmpegRoute::FfmpegRoute() : lines(print) {}

void route_ffmpeg_log() {
  std::call_once(codec_library().ffmpeg.routed, [] {
    // The marker: our route collapses repeated lines itself, which is what this flag asks
    // of FFmpeg's default writer. Library start-ups run one after another, so the test and
    // the setting do not race.
    const int flags = av_log_get_flags();
    if (flags & AV_LOG_SKIP_REPEATED) return;
    av_log_set_flags(flags | AV_LOG_SKIP_REPEATED);
    av_log_set_callback(callback);
  });
}

}  // namespace audiocodec
