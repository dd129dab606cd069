// Owns the downloads and drives them on the download thread every 200 ms.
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

  void insert_download(std::unique_ptr<Download> download);
  Download* find_download(const std::string& id);
  // Stops and deletes every download of the session; an unfinished one leaves no file.
  int remove_session_downloads(const std::string& token);

  // Request handlers hold this around their lookup and change of a download (and then
  // look in map() directly: the mutex is not recursive).
  std::mutex& mutex() { return mutex_; }
  std::map<std::string, std::unique_ptr<Download>>& map() { return downloads_; }

 protected:
  int run(int& sleep_ms) override;

 private:
  // Lock discipline: mutex_ guards the map and is held for the whole pass of run().
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Download>> downloads_;
};

}  // namespace gw
