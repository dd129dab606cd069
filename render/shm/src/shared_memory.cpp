#include "shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "debuglog/debug_files.h"
#include "shm/layout.h"

namespace shmdec {

namespace {

// An object that someone else made, or that others may read or write, could hand us frames
// and pictures of their choosing or read ours: it is used only when it is ours (or root's)
// and closed to everybody else, as the objects this process makes are.
bool private_object(int fd, const std::string& object) {
  struct stat st;
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0)
    why = "cannot be examined";
  else if (st.st_uid != ::geteuid() && st.st_uid != 0)
    why = "owned by another user";
  else if ((st.st_mode & 0777) != 0600)
    why = "its mode is not 0600";
  if (why == nullptr) return true;
  debuglog::csvd_line("VYSharedMemory refused %s: %s\n", object.c_str(), why);
  return false;
}

}  // namespace

bool valid_object_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.size() + std::char_traits<char>::length(kObjectPrefix) < NAME_MAX;
}

int SharedMemory::map(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return err == ENOMEM ? -3 : -4;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  return 0;
}

int SharedMemory::create(const std::string& name, std::size_t size, bool& existed) {
  destroy();
  if (!valid_object_name(name)) return -2;
  const std::string object = kObjectPrefix + name;
  existed = false;
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    existed = true;
    fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) return -2;
  if (existed && !private_object(fd, object)) {
    ::close(fd);
    return -2;
  }
  if (!existed) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      ::shm_unlink(object.c_str());
      return -2;
    }
  } else {
    // Its maker may still be giving it its size: mapping past the end would fault.
    struct stat st;
    int tries = 0;
    while (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) < size && ++tries < 100)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
      ::close(fd);
      return -2;
    }
  }
  const int r = map(fd, size);
  if (r != 0) {
    if (!existed) ::shm_unlink(object.c_str());
    return -3;
  }
  name_ = name;
  return 0;
}

int SharedMemory::open_existing(const std::string& name, std::size_t size) {
  destroy();
  if (!valid_object_name(name)) return -2;
  const std::string object = kObjectPrefix + name;
  const int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? -1 : -2;
  if (!private_object(fd, object)) {
    ::close(fd);
    return -2;
  }
  struct stat st;
  // Touching a page past the object's end would end the process: the size the server
  // names must be there.
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < size) {
    ::close(fd);
    return -2;
  }
  const int r = map(fd, size);
  if (r != 0) return r;
  name_ = name;
  return 0;
}

void SharedMemory::destroy(bool unlink_name) {
  if (data_) ::munmap(data_, size_);
  if (unlink_name && !name_.empty()) ::shm_unlink((kObjectPrefix + name_).c_str());
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

}  // namespace shmdec
