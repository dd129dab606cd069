#include "app/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>

#include "media/ffmpeg_log_lines.h"
#include "vylog/vylog.h"

namespace gw {

namespace {

void print(int level, const char* text) {
  if (level <= AV_LOG_ERROR) {
    VYLOG_ERROR(vylog_logger(), "FFmpeg: %s", text);
  } else {
    VYLOG_INFO(vylog_logger(), "FFmpeg: %s", text);
  }
}

media::FfmpegLogLines& lines() {
  static media::FfmpegLogLines l(print);
  return l;
}

void callback(void* avcl, int level, const char* format, va_list args) { lines().log(avcl, level, format, args); }

}  // namespace

void route_ffmpeg_log_to_logger() {
  // The flag tells the media libraries that a route is in place already; this route, not
  // FFmpeg's default writer, collapses the repeats.
  av_log_set_flags(av_log_get_flags() | AV_LOG_SKIP_REPEATED);
  av_log_set_callback(callback);
}

}  // namespace gw
