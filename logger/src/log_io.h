// The log file output: a buffered file stream with the open modes, size query and
// backup step that rotation uses. It does no locking of its own: the writer holds its
// lock around every use.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "log_mutex.h"
#include "vylog/log_cfg.h"

namespace vylog {

class Log_IO {
 public:
  virtual ~Log_IO() = default;
  // 0, or the errno of the failed open.
  virtual int open(const char* name, Log_Mutex* lock, int mode) = 0;
  virtual int close() = 0;
  virtual std::size_t write(const void* data, std::size_t len) = 0;
  // Wide text is converted by the current locale and written as bytes.
  virtual std::size_t write_wide(const wchar_t* text) = 0;
  virtual std::size_t write_text(const char* text) = 0;
  virtual int truncate() = 0;
  virtual int flush() = 0;
  virtual std::size_t size() = 0;
  // The length as this stream last measured it plus what it wrote since: no system call,
  // so it can be asked on every line. Another program writing the file is not seen.
  virtual std::size_t tracked_size() const = 0;
  // Copies the file to `new_name` (unless that is the file itself), then empties it.
  virtual int backup(const char* new_name) = 0;
  virtual FILE* stream() const = 0;
  virtual void set_lock(Log_Mutex* lock) = 0;
  virtual Log_Mutex* lock() const = 0;
  virtual void set_configuration(const Log_Cfg* cfg) = 0;
  virtual const Log_Cfg* configuration() const = 0;
};

class Log_IO_FILE : public Log_IO {
 public:
  Log_IO_FILE() = default;
  Log_IO_FILE(const Log_IO_FILE&) = delete;
  Log_IO_FILE& operator=(const Log_IO_FILE&) = delete;
  ~Log_IO_FILE() override;

  int open(const char* name, Log_Mutex* lock, int mode) override;
  int close() override;
  std::size_t write(const void* data, std::size_t len) override;
  std::size_t write_wide(const wchar_t* text) override;
  std::size_t write_text(const char* text) override;
  int truncate() override;
  int flush() override;
  std::size_t size() override;
  std::size_t tracked_size() const override { return tracked_; }
  int backup(const char* new_name) override;
  FILE* stream() const override { return file_; }
  void set_lock(Log_Mutex* lock) override { lock_ = lock; }
  Log_Mutex* lock() const override { return lock_; }
  void set_configuration(const Log_Cfg* cfg) override { cfg_ = cfg; }
  const Log_Cfg* configuration() const override { return cfg_; }
  const std::string& name() const { return name_; }

 private:
  FILE* file_ = nullptr;
  std::size_t tracked_ = 0;
  std::string name_;
  Log_Mutex* lock_ = nullptr;
  const Log_Cfg* cfg_ = nullptr;
};

// Gives one output type a type of its own per tag.
template <class IO, class Tag>
class Log_Uni_Type : public IO {};

struct LOG_TOK_Log_IO_FILE_VY_LoggerLog_IO_FILE {};

// Copies `from` to `to`, replacing `to`; 0 or the errno of the failed step (a partial
// copy is removed).
int copy_file(const std::string& from, const std::string& to);

}  // namespace vylog
