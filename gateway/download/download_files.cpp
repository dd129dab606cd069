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
constexpr std::size_t kMaxName = 255;

// What may stand at a target before its file is put there: for the file the user named,
// nothing or a regular file (never a link, whose target would be the one replaced); for a
// split file, which the user never named, nothing at all.
bool may_write(const std::string& target, bool named) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
  return named && S_ISREG(st.st_mode);
}

// Moves `temp` to `target` only while nothing stands there: a file that appeared since the
// check is not replaced. Filesystems without the flag take a hard link instead.
bool place_new(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(temp.c_str(), target.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

}  // namespace

DownloadFiles::DownloadFiles(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

DownloadFiles::DownloadFiles(const DownloadTarget& target, DownloadFolders::Claim folders)
    : dir_(target.dir), name_(target.name), folders_(std::move(folders)) {}

DownloadFiles::~DownloadFiles() {
  discard();
  release_folders();
}

void DownloadFiles::release_folders() { folders_.release(!committed_); }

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
  // A split file whose name is taken ends the download here, before anything is replaced.
  if (name.size() > kMaxName || !may_write(target, entries_.empty())) {
    refused_ = true;
    return std::string();
  }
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
  // A file the writer asked for and never got leaves the recording incomplete.
  if (entries_.empty() || refused_) {
    discard();
    return -1;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].temp.empty() || !may_write(entries_[i].target, i == 0)) {
      discard();
      return -1;
    }
  }
  // The split files go first, each to a free name; the named file last, in one rename.
  // Until that rename succeeds every file the user had is untouched, so a failure on the
  // way takes back only what this download put in place.
  std::size_t placed = 1;
  bool ok = true;
  while (ok && placed < entries_.size()) {
    ok = place_new(entries_[placed].temp, entries_[placed].target);
    if (ok) ++placed;
  }
  if (ok) ok = ::rename(entries_[0].temp.c_str(), entries_[0].target.c_str()) == 0;
  if (!ok) {
    for (std::size_t i = 1; i < placed; ++i) {
      ::unlink(entries_[i].target.c_str());
      entries_[i].temp.clear();
    }
    discard();
    return -1;
  }
  for (Entry& e : entries_) e.temp.clear();
  committed_ = true;
  return 0;
}

void DownloadFiles::discard() {
  for (Entry& e : entries_) {
    if (!e.temp.empty()) ::unlink(e.temp.c_str());
    e.temp.clear();
  }
}

void DownloadFiles::reset() {
  discard();
  entries_.clear();
  refused_ = false;
}

int DownloadFiles::check() const {
  const std::string target = target_of(0);
  const std::string name = target.substr(target.find_last_of('/') + 1);
  if (name.size() > kMaxName || !may_write(target, true)) return -1;
  return ::access(dir_.c_str(), W_OK | X_OK) == 0 ? 0 : -1;
}

std::uint64_t DownloadFiles::first_size() const {
  struct stat st {};
  if (entries_.empty() || entries_[0].temp.empty() || ::stat(entries_[0].temp.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t DownloadFiles::on_disk() const {
  std::uint64_t total = 0;
  for (const Entry& e : entries_) {
    struct stat st {};
    if (!e.temp.empty() && ::stat(e.temp.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace gw
