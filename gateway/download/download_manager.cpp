#include "download/download_manager.h"

#include <vector>

namespace gw {

DownloadManager::DownloadManager() = default;

DownloadManager::~DownloadManager() {
  stop();
  for (auto& [id, download] : downloads_) download->stop();
}

void DownloadManager::insert_download(std::shared_ptr<Download> download) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id = download->id();
  downloads_[id] = std::move(download);
}

std::shared_ptr<Download> DownloadManager::get_download(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = downloads_.find(id);
  return it == downloads_.end() ? nullptr : it->second;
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

int DownloadManager::run(int& sleep_ms) {
  sleep_ms = 200;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = downloads_.begin(); it != downloads_.end(); ++it) {
    it->second->check();
    if (it->second->finished()) {
      it->second->stop();
      downloads_.erase(it);
      break;  // at most one finished download is torn down per pass
    }
  }
  return 0;
}

}  // namespace gw
