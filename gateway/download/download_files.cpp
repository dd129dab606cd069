#include "download/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/ids.h"
#include "core/paths.h"

namespace gw {

namespace {

// Room left for ".", a random part and ".part" before the extension within a file name.
constexpr std::size_t kTempBaseMax = 200;

}  // namespace

DownloadFiles::DownloadFiles(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

DownloadFiles::~DownloadFiles() { discard(); }

std::string DownloadFiles::target_of(std::size_t index) const {
  if (index == 0) return dir_ + "/" + name_;
  // The writer's own rule for split names: "%s_%d.%s" around the last '.'.
  const std::size_t dot = name_.find_last_of('.');
  const std::string base = dot == std::string::npos ? name_ : name_.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name_.substr(dot);
  return dir_ + "/" + base + "_" + std::to_string(index) + ext;
}

std::string DownloadFiles::target() const { return target_of(0); }

std::string DownloadFiles::create_next(int* fd_out) {
  const std::string target = target_of(entries_.size());
  const std::string name = target.substr(target.find_last_of('/') + 1);
  // The writer is chosen by the extension, which the temporary name keeps at its end.
  const std::string ext = file_extension(name);
  const std::string base = name.substr(0, std::min(name.size(), kTempBaseMax));
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string random = make_id();
    if (random.empty()) return std::string();
    const std::string temp = dir_ + "/." + base + "." + random.substr(0, 8) + ".part" + ext;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::string();
    }
    if (fd_out) {
      *fd_out = fd;
    } else {
      ::close(fd);
    }
    entries_.push_back(Entry{temp, target});
    return temp;
  }
  return std::string();
}

int DownloadFiles::commit() {
  int result = 0;
  for (Entry& e : entries_) {
    if (e.temp.empty()) continue;
    // rename replaces a link or file at the target itself; it never writes through one.
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
      result = -1;
      ::unlink(e.temp.c_str());
    }
    e.temp.clear();
  }
  return result;
}

void DownloadFiles::discard() {
  for (Entry& e : entries_) {
    if (!e.temp.empty()) ::unlink(e.temp.c_str());
    e.temp.clear();
  }
}

std::uint64_t DownloadFiles::first_size() const {
  struct stat st {};
  if (entries_.empty() || entries_[0].temp.empty() || ::stat(entries_[0].temp.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace gw
