// FFmpeg's log calls made into whole lines for one destination (a library's console lines,
// the gateway's log file): the body of the callback each route gives av_log_set_callback.
//
// Errors and warnings only: FFmpeg's information lines describe every stream it opens. A
// line may come in several pieces, from any thread: pieces are joined until '\n', or until
// a piece's worth of text has come without one. A line that repeats the last one printed is
// counted instead of printed again, and at most 20 lines a second go out, the rest counted
// (a device sending broken audio would otherwise make a line per frame); each count is
// told, as a note, just before the next line that goes out.
#pragma once

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>

namespace media {

class FfmpegLogLines {
 public:
  // One line without its end: AV_LOG_ERROR or AV_LOG_WARNING (or a level below) for a line
  // of FFmpeg's, AV_LOG_INFO for a note of ours ("the last line came 3 more times.").
  using Print = void (*)(int level, const char* text);
  using Clock = std::chrono::steady_clock::time_point (*)();

  static constexpr int kLinesPerSecond = 20;

  explicit FfmpegLogLines(Print print, Clock now = &std::chrono::steady_clock::now) : print_(print), now_(now) {}
  FfmpegLogLines(const FfmpegLogLines&) = delete;
  FfmpegLogLines& operator=(const FfmpegLogLines&) = delete;

  // FFmpeg's callback arguments, as av_log passes them.
  void log(void* avcl, int level, const char* format, va_list args);

 private:
  // Callers hold lock_.
  void emit(int level, const std::string& line);

  const Print print_;
  const Clock now_;

  // FFmpeg logs from any thread: lock_ guards every field below, and print_ is called
  // under it, so lines and their notes go out in order.
  std::mutex lock_;
  std::string pending_;  // pieces of a line not yet ended by '\n'
  int print_prefix_ = 1;
  std::string last_;  // the last line printed
  int repeats_ = 0;   // times last_ came again since it was printed
  std::chrono::steady_clock::time_point second_{};
  int lines_this_second_ = 0;
  int left_out_ = 0;
};

}  // namespace media
