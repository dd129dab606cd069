// Owns the downloads and drives them on the download thread every 200 ms. Downloads are
// shared as std::shared_ptr, like plays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/task.h"
#include "download/download.h"

namespace gw {

class DownloadManager : public Task {
 public:
  DownloadManager();
  ~DownloadManager() override;

  void insert_download(std::shared_ptr<Download> download);
  // The download, held, or null.
  std::shared_ptr<Download> get_download(const std::string& id);
  // Stops and deletes every download of the session; an unfinished one leaves no file.
  int remove_session_downloads(const std::string& token);

 protected:
  int run(int& sleep_ms) override;

 private:
  // Lock discipline: mutex_ guards the map and is held for the whole pass of run().
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Download>> downloads_;
};

}  // namespace gw
