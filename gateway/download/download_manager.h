// Owns the downloads and drives them on the download thread: every 200 ms, and at once
// again while frames are waiting. Downloads are shared as std::shared_ptr, like plays:
// whoever holds one may use it on any thread; the map holds them until they are removed.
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
  static constexpr int kPassMs = 200;

  DownloadManager();
  ~DownloadManager() override;

  // The directory every download is placed in (default: the user's download directory).
  void set_root(std::string root);
  std::string root();

  // Enters a started download into the map under its id.
  void insert_download(std::shared_ptr<Download> download);
  // The download, held, or null.
  std::shared_ptr<Download> find_download(const std::string& id);
  // Removes and stops the download `id` of the session `token`: 0, or -1 when there is no
  // such download of that session (another session's download is not touched).
  int remove_download(const std::string& id, const std::string& token);
  // Removes and stops every download of the session; an unfinished one leaves no file.
  int remove_session_downloads(const std::string& token);
  std::size_t download_count();

  // One pass of the download thread; public for tests that drive downloads without it.
  int run(int& sleep_ms) override;

 private:
  // Lock discipline: mutex_ guards the map and the root and is a leaf. The download thread
  // copies the downloads out under it and checks them outside, so the HTTP thread never
  // waits for a pass; downloads are stopped outside it too.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Download>> downloads_;
  std::string root_;
};

}  // namespace gw
