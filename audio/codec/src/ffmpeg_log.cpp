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

// Guards the line being assembled and the repeat count: FFmpeg logs from any thread.
std::mutex g_lock;
std::string g_pending;  // pieces of a line not yet ended by '\n'
std::string g_last;     // the last line printed
int g_repeats = 0;      // times g_last came again since it was printed
int g_print_prefix = 1;
// A stream of broken frames may make a different complaint for each frame: at most
// kLinesPerSecond lines go out per second, the rest are counted and the count said with
// the next line that goes out.
constexpr int kLinesPerSecond = 20;
std::chrono::steady_clock::time_point g_second{};
int g_lines_this_second = 0;
int g_left_out = 0;

const char* level_word(int level) { return level <= AV_LOG_ERROR ? "error" : "warning"; }

void emit(int level, const std::string& line) {
  if (line == g_last) {
    ++g_repeats;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - g_second >= std::chrono::seconds(1)) {
    g_second = now;
    g_lines_this_second = 0;
  }
  if (g_lines_this_second >= kLinesPerSecond) {
    ++g_left_out;
    return;
  }
  ++g_lines_this_second;
  if (g_repeats > 0) diag_print("FFmpeg: the last line came %d more times.\n", g_repeats);
  if (g_left_out > 0) diag_print("FFmpeg: %d lines left out.\n", g_left_out);
  g_last = line;
  g_repeats = 0;
  g_left_out = 0;
  diag_print("FFmpeg %s: %s\n", level_word(level), line.c_str());
}

void callback(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char piece[1024];
  std::lock_guard<std::mutex> hold(g_lock);
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &g_print_prefix);
  g_pending += piece;
  const std::size_t end = g_pending.find_last_of('\n');
  if (end == std::string::npos && g_pending.size() < sizeof piece) return;  // the rest comes later
  std::string line = g_pending.substr(0, end == std::string::npos ? g_pending.size() : end);
  g_pending.erase(0, end == std::string::npos ? g_pending.size() : end + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) emit(level, line);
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
