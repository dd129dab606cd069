#include "log_io.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log_impl.h"  // to_narrow

namespace vylog {

namespace {

// Modes 0/1 append (text and binary are the same on Linux), 2/3 truncate.
const char* mode_text(int mode) {
  switch (mode) {
    case 2:
    case 3:
      return "we";
    default:
      return "a+e";
  }
}

int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

Log_IO_FILE::~Log_IO_FILE() { close(); }

int Log_IO_FILE::open(const char* name, Log_Mutex* lock, int mode) {
  close();
  FILE* f = std::fopen(name, mode_text(mode));
  if (f == nullptr) return errno != 0 ? errno : EIO;
  if (mode == 0 && std::fseek(f, -1, SEEK_END) == 0) {
    // A file that was cut off mid-line gets its line ended before new lines follow.
    int last = std::fgetc(f);
    std::fseek(f, 0, SEEK_END);
    if (last != EOF && last != '\n') std::fputs("\n", f);
  }
  std::fseek(f, 0, SEEK_END);
  file_ = f;
  lock_ = lock;
  name_ = name;
  size();
  return 0;
}

int Log_IO_FILE::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  tracked_ = 0;
  return 0;
}

// The stream always stands at the file's end: append modes write there by themselves and
// every truncation rewinds. So no seek is needed before a write, which would flush the
// stream's buffer on every line. The writer's lock already serialises every use of the
// stream, so the stream's own lock is skipped.
std::size_t Log_IO_FILE::write(const void* data, std::size_t len) {
  if (file_ == nullptr) return 0;
  std::size_t n = fwrite_unlocked(data, 1, len, file_);
  tracked_ += n;
  return n;
}

std::size_t Log_IO_FILE::write_wide(const wchar_t* text) {
  if (file_ == nullptr || text == nullptr) return 0;
  // glibc refuses wide output on a stream that already had narrow output, so the text
  // is converted here and written as bytes; a character the locale cannot show is '?'.
  const std::string out = to_narrow(text);
  return write(out.data(), out.size());
}

std::size_t Log_IO_FILE::write_text(const char* text) {
  if (file_ == nullptr || text == nullptr) return 0;
  return write(text, std::strlen(text));
}

int Log_IO_FILE::truncate() {
  if (file_ == nullptr) return -1;
  std::fflush(file_);
  std::rewind(file_);
  tracked_ = 0;
  return ftruncate(fileno(file_), 0) == 0 ? 0 : errno;
}

int Log_IO_FILE::flush() {
  if (file_ == nullptr) return -1;
  return std::fflush(file_) == 0 ? 0 : errno;
}

std::size_t Log_IO_FILE::size() {
  if (file_ == nullptr) return 0;
  // The file's length plus what still waits in the stream's buffer, without moving or
  // flushing the stream.
  struct stat st {};
  if (fstat(fileno(file_), &st) != 0) return 0;
  tracked_ = static_cast<std::size_t>(st.st_size) + __fpending(file_);
  return tracked_;
}

int Log_IO_FILE::backup(const char* new_name) {
  if (file_ == nullptr) return -1;
  // The tail still in the stream's buffer belongs in the copy.
  std::fflush(file_);
  if (new_name != nullptr && strcasecmp(new_name, name_.c_str()) != 0) {
    int rc = copy_file(name_, new_name);
    if (rc != 0) return rc;
  }
  std::rewind(file_);
  tracked_ = 0;
  if (ftruncate(fileno(file_), 0) != 0) return errno;
  return 0;
}

int copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  mode_t perm = fstat(in, &st) == 0 ? (st.st_mode & 0777) : 0644;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  char buf[65536];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      break;
    }
    if (n == 0) break;
    rc = write_all(out, buf, static_cast<std::size_t>(n));
    if (rc != 0) break;
  }
  if (::close(out) != 0 && rc == 0) rc = errno;
  ::close(in);
  if (rc != 0) ::unlink(to.c_str());
  return rc;
}

}  // namespace vylog
