/*
 * Turns FFmpeg's log callback pieces into whole lines and hands them to print_, keeping only
 * warnings and more severe levels. log() joins the pieces under lock_ until a newline arrives.
 * emit() then folds repeats of the previous line into a count and caps the lines printed per
 * second. It reports what it held back just before the next line it prints.
 */
#include "media/ffmpeg_log_lines.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>

namespace media {

void FfmpegLogLines::log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char piece[1024];
  std::lock_guard<std::mutex> hold(lock_);
  // print_prefix_ carries over between calls, so the formatter knows whether this piece starts a
  // new line.
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &print_prefix_);
  pending_ += piece;
  const std::size_t end = pending_.find_last_of('\n');
  if (end == std::string::npos && pending_.size() < sizeof piece) return;  // the rest comes later
  // Everything up to the last newline leaves as one string, so two lines that arrived in one piece
  // are emitted together.
  std::string line = pending_.substr(0, end == std::string::npos ? pending_.size() : end);
  pending_.erase(0, end == std::string::npos ? pending_.size() : end + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) emit(level, line);
}

void FfmpegLogLines::emit(int level, const std::string& line) {
  // Repeats are counted before the rate check, so they never use up the per-second allowance.
  if (line == last_) {
    ++repeats_;
    return;
  }
  const auto now = now_();
  // The one-second window restarts at the first line that arrives after the window has run out.
  if (now - second_ >= std::chrono::seconds(1)) {
    second_ = now;
    lines_this_second_ = 0;
  }
  if (lines_this_second_ >= kLinesPerSecond) {
    ++left_out_;
    return;
  }
  ++lines_this_second_;
  char note[64];
  if (repeats_ > 0) {
    std::snprintf(note, sizeof note, "the last line came %d more times.", repeats_);
    print_(AV_LOG_INFO, note);
  }
  if (left_out_ > 0) {
    std::snprintf(note, sizeof note, "%d lines left out.", left_out_);
    print_(AV_LOG_INFO, note);
  }
  last_ = line;
  repeats_ = 0;
  left_out_ = 0;
  print_(level, line.c_str());
}

}  // namespace media
