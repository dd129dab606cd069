// The files a download writes. A download never destroys a file the user already had
// unless it is the very file the user named: every file (the target, and each split file
// the writer starts) is written as a temporary file of its own beside its target, created
// exclusively, and put in place only when the download is complete, all of them together
// or none. A split file never takes a name that is in use. A stopped, failed or abandoned
// download removes its temporary files and leaves the targets as they were, and the folders
// made for it that nothing else went into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/download_folders.h"
#include "download/download_path.h"

namespace gw {

class DownloadFiles {
 public:
  // `dir` (existing, resolved) and `name` name the target.
  DownloadFiles(std::string dir, std::string name);
  // The target whose folders `folders` holds (DownloadFolders::make): they go again with
  // the files unless these were committed.
  DownloadFiles(const DownloadTarget& target, DownloadFolders::Claim folders);
  // Removes the temporary files, and lets go of the folders, unless they were committed.
  ~DownloadFiles();
  DownloadFiles(const DownloadFiles&) = delete;
  DownloadFiles& operator=(const DownloadFiles&) = delete;

  // Creates the temporary file of the next file: the first stands for the target itself,
  // the n-th after it for the split file "base_n.ext" of the target. Its path, with the
  // open descriptor in `fd` when asked for (closed otherwise); empty when it cannot be made
  // or when something (a file, a directory, a link) already has the split file's name.
  std::string create_next(int* fd = nullptr);
  // Puts every temporary file in place, all or none: 0; or -1, the targets as they were
  // before and the temporary files removed, when a target is not what it may be (the named
  // one a link or no regular file, a split one taken meanwhile), a split file was refused,
  // or a rename fails.
  int commit();
  // Removes every temporary file not committed. Idempotent.
  void discard();
  // Lets go of the target's folders: those made for downloads that no download holds any
  // more and that are empty go (none once the files were committed). Idempotent.
  void release_folders();
  // Removes every temporary file and forgets them: the next file made is the first again.
  void reset();
  // Whether the target's first file could be made now: 0, or -1 when its directory cannot
  // be written or something other than a regular file has the target's name.
  int check() const;

  std::string target() const;
  // The target's folder.
  const std::string& dir() const { return dir_; }
  // The first temporary file, empty before it is made and once committed or removed.
  std::string first_temporary() const { return entries_.empty() ? std::string() : entries_[0].temp; }
  std::size_t count() const { return entries_.size(); }
  // Bytes in the first temporary file (0 when it has none or is gone).
  std::uint64_t first_size() const;
  // Bytes in all the temporary files.
  std::uint64_t on_disk() const;

 private:
  std::string target_of(std::size_t index) const;

  struct Entry {
    std::string temp;
    std::string target;
  };
  std::string dir_;
  std::string name_;
  DownloadFolders::Claim folders_;
  bool committed_ = false;
  std::vector<Entry> entries_;
  bool refused_ = false;  // a split file's name was in use: nothing may be committed
};

}  // namespace gw
