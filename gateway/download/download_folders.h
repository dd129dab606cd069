// The folders that the downloads of one gateway make for their files. A download may name
// folders that do not exist yet; they are made for it, and a folder made for downloads goes
// again once the last download in it has ended without leaving a file there (nor anything
// else: only an empty folder is removed). Folders that were there before are never removed.
// Several downloads may share a folder, made for the first of them: it goes with the last.
//
// Any thread (the HTTP thread starts and stops downloads, the download thread ends them).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/download_path.h"

namespace gw {

class DownloadFolders : public std::enable_shared_from_this<DownloadFolders> {
 public:
  // A download's hold on the folders of its target's path below the root. Move-only; ending
  // it (release, or its destruction) lets go of them and removes those made for downloads
  // that no download holds any more and that are empty.
  class Claim {
   public:
    Claim() = default;
    ~Claim() { release(true); }
    Claim(Claim&& o) noexcept;
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Lets go; with `remove` false (the download's file is in place) nothing is removed.
    // Idempotent.
    void release(bool remove);

   private:
    friend class DownloadFolders;
    std::shared_ptr<DownloadFolders> owner_;
    std::string root_;
    std::vector<std::string> chain_;  // the folders from the root down, as paths from it
  };

  // Makes the target's missing folders (make_target_dirs) and claims every folder of its
  // path below the root, all under one lock, so that no folder is removed while another
  // download makes or enters it: 0 with `claim` held, or make_target_dirs' code.
  int make(DownloadTarget& target, Claim& claim);

 private:
  void release(const std::string& root, const std::vector<std::string>& chain, bool remove);

  struct Folder {
    std::size_t users = 0;
    bool made = false;  // made for a download (never one that was there before)
  };
  // Lock discipline: mutex_ guards the map and serialises every making and removing of a
  // download's folders; nothing else is called under it. A leaf.
  std::mutex mutex_;
  std::map<std::string, Folder> folders_;  // by full path
};

}  // namespace gw
