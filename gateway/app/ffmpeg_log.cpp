#include "app/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "vylog/vylog.h"

namespace gw {

namespace {

// FFmpeg logs from any thread, a line sometimes in several pieces.
struct Route {
  std::mutex lock;
  std::string pending;  // pieces of a line not yet ended by '\n'
  int print_prefix = 1;
};

Route& route() {
  static Route r;
  return r;
}

void callback(void* avcl, int level, const char* format, va_list args) {
  // Errors and warnings only: FFmpeg's information lines describe every stream it opens.
  if (level > AV_LOG_WARNING) return;
  Route& r = route();
  char piece[1024];
  std::lock_guard<std::mutex> hold(r.lock);
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &r.print_prefix);
  r.pending += piece;
  const std::size_t end = r.pending.find_last_of('\n');
  if (end == std::string::npos && r.pending.size() < sizeof piece) return;  // the rest comes later
  std::string line = r.pending.substr(0, end == std::string::npos ? r.pending.size() : end);
  r.pending.erase(0, end == std::string::npos ? r.pending.size() : end + 1);
  if (line.empty()) return;
  if (level <= AV_LOG_ERROR) {
    VYLOG_ERROR(vylog_logger(), "FFmpeg: %s", line.c_str());
  } else {
    VYLOG_INFO(vylog_logger(), "FFmpeg: %s", line.c_str());
  }
}

}  // namespace

void route_ffmpeg_log_to_logger() {
  // The flag tells the media libraries that a route is in place already; our logger, not
  // FFmpeg's default writer, is what repeats are left to.
  av_log_set_flags(av_log_get_flags() | AV_LOG_SKIP_REPEATED);
  av_log_set_callback(callback);
}

}  // namespace gw
