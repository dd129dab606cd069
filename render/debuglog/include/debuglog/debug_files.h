// Debug files of the render library. They are off unless the environment variable
// BELMAR_DEBUG_DIR names a folder (read when a file is first wanted); the folder is never
// created. Files are created with mode 0600 and never through a symbolic link.
//   - each display has its own log, "Displayer_YYYY-MM-DD_HHMMSS_<address>.log", created at
//     its first entry, one line "=YYYY-MM-DD_HH:MM:SS=: <entry>.\n" per entry;
//   - the decoder plug-in loader and the shared-memory client append lines
//     "Y-M-D, h-m-s: <message>" to "CSVD_dbg.txt" (at most 4096 bytes a line).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace debuglog {

// The debug folder with a trailing '/', or empty when debug files are off.
std::string directory();

// One display's log.
class DisplayerLog {
 public:
  explicit DisplayerLog(const void* owner) : owner_(owner) {}
  ~DisplayerLog();
  DisplayerLog(const DisplayerLog&) = delete;
  DisplayerLog& operator=(const DisplayerLog&) = delete;

  void entry(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  const void* owner_;
  std::mutex lock_;  // the file and whether it was tried
  std::FILE* file_ = nullptr;
  bool tried_ = false;
};

// One line of the decoder loader's file.
void csvd_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace debuglog
