/*
 * Two locks sit behind one interface: an in-process recursive mutex, and a cross-process lock made
 * by taking flock on a per-name file. open must come before lock or unlock; on a lock that is not
 * open, these return -1 for the in-process mutex and EBADF for the file lock. Closing the file
 * lock closes its descriptor, which also drops a flock it still holds.
 */
#include "log_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vylog {

// Re-opening throws away the earlier mutex, so no thread may hold it while open or close runs.
int Log_Thread_Mutex::open(const char* name) {
  close();
  mutex_ = std::make_unique<std::recursive_mutex>();
  name_ = name ? name : "";
  return 0;
}

int Log_Thread_Mutex::close() {
  mutex_.reset();
  return 0;
}

// The timeout is ignored and the wait has no limit. Each lock by the same thread needs a matching
// unlock.
int Log_Thread_Mutex::lock(int /*timeout_ms*/) {
  if (!mutex_) return -1;
  mutex_->lock();
  return 0;
}

int Log_Thread_Mutex::unlock() {
  if (!mutex_) return -1;
  mutex_->unlock();
  return 0;
}

Log_Win32_Process_Mutex::~Log_Win32_Process_Mutex() { close(); }

// An unset, empty or relative XDG_RUNTIME_DIR falls back to /tmp. Example: XDG_RUNTIME_DIR
// "/run/user/1000" and name "a/b" give "/run/user/1000/a_b.lock".
std::string Log_Win32_Process_Mutex::lock_path(const std::string& name) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  std::string path = (dir && dir[0] == '/') ? dir : "/tmp";
  if (path.back() != '/') path.push_back('/');
  // The name is a label, never a path.
  for (char c : name) path.push_back(c == '/' || c == '\\' ? '_' : c);
  path += ".lock";
  return path;
}

int Log_Win32_Process_Mutex::open(const char* name) {
  close();
  name_ = name ? name : "";
  int fd = ::open(lock_path(name_).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int Log_Win32_Process_Mutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return 0;
}

// With a negative timeout it blocks in flock and retries on EINTR. Otherwise it polls without
// blocking every 2 ms until the deadline, so a timeout of 0 tries once and then returns ETIMEDOUT.
int Log_Win32_Process_Mutex::lock(int timeout_ms) {
  if (fd_ < 0) return EBADF;
  if (timeout_ms < 0) {
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Log_Win32_Process_Mutex::unlock() {
  if (fd_ < 0) return EBADF;
  return flock(fd_, LOCK_UN) == 0 ? 0 : errno;
}

}  // namespace vylog
