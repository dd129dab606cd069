// Public face of the programs' logger: opening the process's logger, the three
// format-string front ends and the Logable base class.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "vylog/log_cfg.h"  // Log_Cfg_T

#define VYLOG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// The process's logger (the one instantiation of the writer template).
class Log_Impl;

// Makes and opens the process's logger from a copy of `cfg`; 0 when it already exists.
int VYLOG_OPEN(const Log_Cfg_T& cfg);

// The process's logger, or null until VYLOG_OPEN has made it.
Log_Impl* vylog_logger();

// Front ends; each does nothing when `log` is null.
void VYLOG_ERROR(Log_Impl* log, const char* fmt, ...) VYLOG_PRINTF(2, 3);
void VYLOG_INFO(Log_Impl* log, const char* fmt, ...) VYLOG_PRINTF(2, 3);
void VYLOG_DEBUG(Log_Impl* log, const char* fmt, ...) VYLOG_PRINTF(2, 3);
// Whether a debug line would be written now: for a caller whose arguments cost work of
// their own (masking a text), so that it makes them only when they are used. A level
// switched on in the settings file is seen here as by the front ends.
bool vylog_debug_on(Log_Impl* log);

// An object that logs through the process's logger with its own prefix (the gateway's
// request handlers, sessions, plays and downloads): each line is the prefix, a space and the
// message, formatted into 1024 bytes (cut to 1023) and passed on as data, never as a format.
class Logable {
 public:
  virtual ~Logable() = default;
  virtual void log_debug(const char* fmt, ...) VYLOG_PRINTF(2, 3);
  virtual void log_info(const char* fmt, ...) VYLOG_PRINTF(2, 3);
  virtual void log_error(const char* fmt, ...) VYLOG_PRINTF(2, 3);

 protected:
  // The object's prefix, e.g. "[id=7, uri=/zenoth/stopPlay2]"; empty (the default): none.
  // Called once per line.
  virtual std::string log_prefix() const { return std::string(); }
  // "[KIND=0xADDR, id=ID]": the object's address (its low 32 bits) and its id shown by its
  // first 8 characters, since ids double as credentials ("[play=0x1c2d3e4f, id=0123abcd...]").
  static std::string object_prefix(std::string_view kind, const void* self, std::string_view id);

 private:
  // Formats the prefix and `fmt`/`ap` into a zero-filled 1024-byte buffer (cut to 1023) and
  // logs it at `level` (2 error, 8 info, 32 debug) through the front end of that level.
  void log_v(int level, const char* fmt, va_list ap) const;
};
