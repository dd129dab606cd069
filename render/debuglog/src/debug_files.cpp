#include "debuglog/debug_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace debuglog {

namespace {

std::FILE* open_file(const std::string& name, bool append) {
  const std::string dir = directory();
  if (dir.empty()) return nullptr;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open((dir + name).c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (!f) ::close(fd);
  return f;
}

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The debug files' process-wide state: one line at a time into CSVD_dbg.txt, whose lines
// come from the loader and the shared-memory client on any thread. A leaf lock. Never
// destroyed: a decoder thread may still write while the process ends.
std::mutex& csvd_file_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

}  // namespace

std::string directory() {
  const char* dir = std::getenv("BELMAR_DEBUG_DIR");
  if (!dir || !*dir) return {};
  std::string d = dir;
  if (d.back() != '/') d += '/';
  return d;
}

DisplayerLog::~DisplayerLog() {
  if (file_) std::fclose(file_);
}

void DisplayerLog::entry(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::tm tm = local_now();
  std::lock_guard<std::mutex> hold(lock_);
  if (!tried_) {
    tried_ = true;
    char name[128];
    std::snprintf(name, sizeof name, "Displayer_%04d-%02d-%02d_%02d%02d%02d_%p.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, owner_);
    file_ = open_file(name, false);
  }
  if (!file_) return;  // entries are dropped when the file cannot be made
  std::fprintf(file_, "=%04d-%02d-%02d_%02d:%02d:%02d=: %s.\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  std::fflush(file_);
}

void csvd_line(const char* format, ...) {
  if (directory().empty()) return;
  char text[4096];
  const std::tm tm = local_now();
  int n = std::snprintf(text, sizeof text, "%d-%d-%d, %d-%d-%d: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(csvd_file_lock());
  std::FILE* f = open_file("CSVD_dbg.txt", true);
  if (!f) return;
  std::fputs(text, f);
  std::fclose(f);
}

}  // namespace debuglog
