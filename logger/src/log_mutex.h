// The logger's locks: an in-process lock for writes and a system-wide named lock that
// serialises the creation of the process's logger across programs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vylog {

class Log_Mutex {
 public:
  virtual ~Log_Mutex() = default;
  virtual int open(const char* name) = 0;
  virtual int close() = 0;
  // `timeout_ms` -1 waits without limit. 0 or an error code.
  virtual int lock(int timeout_ms) = 0;
  virtual int unlock() = 0;
  virtual const char* name() const = 0;
};

// Recursive, because rotation writes its banner and footer while the write that caused
// it holds the lock. The name is kept for diagnostics only.
class Log_Thread_Mutex : public Log_Mutex {
 public:
  int open(const char* name) override;
  int close() override;
  int lock(int timeout_ms) override;
  int unlock() override;
  const char* name() const override { return nullptr; }
  const std::string& given_name() const { return name_; }

 private:
  std::unique_ptr<std::recursive_mutex> mutex_;
  std::string name_;
};

// A named lock shared by every process of the user: an flock on a file named after the
// lock in the runtime directory ($XDG_RUNTIME_DIR, else /tmp). The kernel releases it
// when a holder dies. flock is per open file, not per thread, so callers in one process
// must serialise among themselves.
class Log_Win32_Process_Mutex : public Log_Mutex {
 public:
  ~Log_Win32_Process_Mutex() override;
  int open(const char* name) override;
  int close() override;
  int lock(int timeout_ms) override;
  int unlock() override;
  const char* name() const override { return name_.c_str(); }
  // Where the lock file of `name` lives.
  static std::string lock_path(const std::string& name);

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace vylog
