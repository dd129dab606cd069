#include "download/download_folders.h"

#include <set>
#include <utility>

namespace gw {

DownloadFolders::Claim::Claim(Claim&& o) noexcept
    : owner_(std::move(o.owner_)), root_(std::move(o.root_)), chain_(std::move(o.chain_)) {}

DownloadFolders::Claim& DownloadFolders::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release(true);
    owner_ = std::move(o.owner_);
    root_ = std::move(o.root_);
    chain_ = std::move(o.chain_);
  }
  return *this;
}

void DownloadFolders::Claim::release(bool remove) {
  if (!owner_) return;
  owner_->release(root_, chain_, remove);
  owner_.reset();
  chain_.clear();
}

int DownloadFolders::make(DownloadTarget& target, Claim& claim) {
  claim.release(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (const int rc = make_target_dirs(target); rc != 0) return rc;
  const std::set<std::string> made(target.made.begin(), target.made.end());
  Claim held;
  held.owner_ = shared_from_this();
  held.root_ = target.root;
  std::string path;
  for (const std::string& name : path_components(target.dir.substr(target.root.size()))) {
    path += (path.empty() ? "" : "/") + name;
    Folder& f = folders_[target.root + "/" + path];
    ++f.users;
    f.made = f.made || made.count(path) > 0;
    held.chain_.push_back(path);
  }
  claim = std::move(held);
  return 0;
}

void DownloadFolders::release(const std::string& root, const std::vector<std::string>& chain, bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Deepest first: a folder holding one of ours is not empty until that one has gone.
  bool removing = remove;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = folders_.find(root + "/" + *it);
    if (found == folders_.end()) continue;
    Folder& f = found->second;
    if (--f.users > 0) {
      removing = false;  // another download's: what holds it stays too
      continue;
    }
    // Nobody's any more: removed when it was made for a download and is empty; either way
    // forgotten (one that holds something is the user's from now on).
    removing = removing && f.made && remove_empty_dir(root, *it);
    folders_.erase(found);
  }
}

}  // namespace gw
