#include "download/download_manager.h"

#include <algorithm>
#include <vector>

#include "download/download_path.h"

namespace gw {

DownloadManager::DownloadManager() : root_(default_download_root()) {}

DownloadManager::~DownloadManager() {
  stop();
  std::map<std::string, std::shared_ptr<Download>> downloads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    downloads.swap(downloads_);
  }
  for (auto& [id, download] : downloads) download->stop();
}

void DownloadManager::set_root(std::string root) {
  std::lock_guard<std::mutex> lock(mutex_);
  root_ = std::move(root);
}

std::string DownloadManager::root() {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_;
}

void DownloadManager::insert_download(std::shared_ptr<Download> download) {
  if (!download || download->id().empty()) return;
  // An answer arriving for the download starts the next pass at once.
  download->set_waker([this] { wake(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string id = download->id();
    downloads_[id] = std::move(download);
  }
  wake();  // the new download is checked now, not after an idle pause
}

std::shared_ptr<Download> DownloadManager::find_download(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second;
}

int DownloadManager::remove_download(const std::string& id, const std::string& token) {
  std::shared_ptr<Download> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = downloads_.find(id);
    if (it == downloads_.end() || it->second->session_token() != token) return -1;
    gone = std::move(it->second);
    downloads_.erase(it);
  }
  gone->stop();
  return 0;
}

int DownloadManager::remove_session_downloads(const std::string& token) {
  std::vector<std::shared_ptr<Download>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
      if (it->second->session_token() == token) {
        gone.push_back(std::move(it->second));
        it = downloads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : gone) d->stop();
  return 0;
}

std::size_t DownloadManager::download_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_.size();
}

int DownloadManager::run(int& sleep_ms) {
  std::vector<std::shared_ptr<Download>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(downloads_.size());
    for (auto& [id, download] : downloads_) snapshot.push_back(download);
  }
  DownloadPace pace = DownloadPace::Idle;
  for (auto& d : snapshot) {
    d->check();
    pace = std::max(pace, d->pace());
  }
  // At most one finished download is torn down per pass; its file stays.
  std::shared_ptr<Download> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = downloads_.begin(); it != downloads_.end(); ++it) {
      if (it->second->finished()) {
        done = std::move(it->second);
        downloads_.erase(it);
        break;
      }
    }
  }
  if (done) done->stop();
  // A download removed meanwhile may go with this last reference, outside every lock.
  done.reset();
  snapshot.clear();
  // While frames flow the thread comes back at once (frames left waiting) or after 1 ms,
  // and after 10 ms while a channel connects, so that a download runs at the speed of the
  // relay rather than of the pass.
  switch (pace) {
    case DownloadPace::Waiting:
      sleep_ms = 0;
      break;
    case DownloadPace::Flowing:
      sleep_ms = 1;
      break;
    case DownloadPace::Connecting:
      sleep_ms = 10;
      break;
    case DownloadPace::Idle:
      sleep_ms = kPassMs;
      break;
  }
  return 0;
}

}  // namespace gw
