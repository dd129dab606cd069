#include "audiocodec/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "diag.h"

namespace audiocodec {
namespace {

// A stream of broken frames may make a different complaint for each frame: at most
// kLinesPerSecond lines go out per second, the rest are counted and the count said with
// the next line that goes out.
constexpr int kLinesPerSecond = 20;

// The route's state: FFmpeg logs from any thread, so `lock` guards every other field.
struct Route {
  std::mutex lock;
  std::string pending;  // pieces of a line not yet ended by '\n'
  std::string last;     // the last line printed
  int repeats = 0;      // times `last` came again since it was printed
  int print_prefix = 1;
  std::chrono::steady_clock::time_point second{};
  int lines_this_second = 0;
  int left_out = 0;
};

Route& route() {
  static Route r;
  return r;
}

const char* level_word(int level) { return level <= AV_LOG_ERROR ? "error" : "warning"; }

// Callers hold r.lock.
void emit(Route& r, int level, const std::string& line) {
  if (line == r.last) {
    ++r.repeats;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - r.second >= std::chrono::seconds(1)) {
    r.second = now;
    r.lines_this_second = 0;
  }
  if (r.lines_this_second >= kLinesPerSecond) {
    ++r.left_out;
    return;
  }
  ++r.lines_this_second;
  if (r.repeats > 0) diag_print("FFmpeg: the last line came %d more times.\n", r.repeats);
  if (r.left_out > 0) diag_print("FFmpeg: %d lines left out.\n", r.left_out);
  r.last = line;
  r.repeats = 0;
  r.left_out = 0;
  diag_print("FFmpeg %s: %s\n", level_word(level), line.c_str());
}

void callback(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char piece[1024];
  Route& r = route();
  std::lock_guard<std::mutex> hold(r.lock);
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &r.print_prefix);
  r.pending += piece;
  const std::size_t end = r.pending.find_last_of('\n');
  if (end == std::string::npos && r.pending.size() < sizeof piece) return;  // the rest comes later
  std::string line = r.pending.substr(0, end == std::string::npos ? r.pending.size() : end);
  r.pending.erase(0, end == std::string::npos ? r.pending.size() : end + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) emit(r, level, line);
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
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
