// Whether a file may be run or loaded by this process: only root or the running user may
// have been able to place or change it. The check walks the path from '/' on descriptors
// (openat with O_NOFOLLOW), so what is checked is what was opened:
//   - every directory on the way is owned by root or the running user and is closed to
//     writing by group and others, unless it has the sticky bit (like /tmp: there only an
//     entry's owner, the directory's owner or root can rename or remove the entry, and
//     every entry walked through must itself be root's or ours);
//   - the file is a regular file owned by root or the running user and closed to writing
//     by group and others;
//   - a symbolic link is either refused or followed only when it lies in a directory that
//     passed, is root's or ours, and its target passes the same walk.
#pragma once

#include <sys/stat.h>

#include <string>

namespace filetrust {

enum class Links {
  Refuse,         // any link on the way refuses the file
  FollowTrusted,  // links in checked directories are followed, at most 40 of them
};

// A descriptor (O_PATH) on a file that passed the walk, closed with the object.
class TrustedFile {
 public:
  TrustedFile() = default;
  ~TrustedFile();
  TrustedFile(TrustedFile&& other) noexcept;
  TrustedFile& operator=(TrustedFile&& other) noexcept;
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

  int fd() const { return fd_; }
  // The absolute path walked, links resolved, without "." or "..".
  const std::string& path() const { return path_; }
  const struct stat& status() const { return st_; }

 private:
  friend int open_trusted(const std::string&, Links, TrustedFile&, std::string&);
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
};

// Walks the absolute `path`. 0 with `out` holding the file; otherwise an errno and `why`
// naming the part that failed: EPERM the file or a directory is not trusted (or a link
// where links are refused), ENOENT a part is missing, EINVAL a relative path, ELOOP more
// than 40 links, another errno when a part cannot be opened.
int open_trusted(const std::string& path, Links links, TrustedFile& out, std::string& why);

// Loads a shared object that passes the walk with links refused, by the path that was
// walked (so that $ORIGIN in its RPATH names its real folder), then makes sure the object
// the loader mapped is the very file that was checked. 0 with `handle` set; an errno of
// open_trusted, or EIO when the loader failed or mapped another file (unloaded again),
// with `why`.
int dlopen_trusted(const std::string& path, int flags, void*& handle, std::string& why);

}  // namespace filetrust
