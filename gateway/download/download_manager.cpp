#include "download/download_manager.h"

#include <algorithm>
#include <vector>

#include "download/download_path.h"

namespace gw {

namespace {

// Whose the download is: its session's login's requester.
std::string requester_of(const Download& download) {
  return download.session() ? download.session()->login().requester : std::string();
}

}  // namespace

DownloadManager::DownloadManager()
    : places_({kMaxDownloads, kMaxRequesterDownloads, kMaxSessionDownloads}), root_(default_download_root()) {}

DownloadManager::~DownloadManager() {
  stop();
  if (budget_) budget_->remove_reclaimer(*this);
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

int DownloadManager::admit(const Session& session, MemoryBudget::Charge& out) {
  out = MemoryBudget::Charge();
  if (!budget_) return 0;
  out = budget_->charge(session.login().requester, MemoryBudget::kWriterBytes + MemoryBudget::kChannelBytes);
  return out ? 0 : -1;
}

bool DownloadManager::has_room(const std::string& token, const std::string& requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  return places_.has_room(token, requester);
}

int DownloadManager::insert_download(std::shared_ptr<Download> download) {
  if (!download || download->id().empty()) return -1;
  std::vector<std::shared_ptr<Download>> evicted;
  const int ret = insert_locked(download, evicted);
  // Outside the mutex; each ends in its own strand, after a turn under way.
  for (auto& gone : evicted) end_download(gone, true);
  if (ret != 0) return ret;
  // An answer arriving for the download starts the next pass at once.
  download->set_waker([this] { wake(); });
  wake();  // the new download is checked now, not after an idle pause
  return 0;
}

int DownloadManager::insert_locked(const std::shared_ptr<Download>& download,
                                   std::vector<std::shared_ptr<Download>>& evicted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The session's downloads are swept once it has ended, under this mutex: one entered
  // after that would outlive it.
  if (download->session() && download->session()->ended()) return -1;
  std::vector<std::string> ended;
  const bool entered = places_.enter(download->id(), download->session_token(), requester_of(*download), ended);
  for (const std::string& id : ended) {
    auto it = downloads_.find(id);
    if (it == downloads_.end()) continue;
    evicted.push_back(std::move(it->second));
    downloads_.erase(it);
  }
  if (!entered) return -1;
  downloads_.emplace(download->id(), download);
  return 0;
}

std::uint64_t DownloadManager::newest_work(const std::string& requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t turn = 0;
  places_.newest_of(requester, turn);
  return turn;
}

void DownloadManager::end_newest_work(const std::string& requester) {
  std::shared_ptr<Download> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t turn = 0;
    const std::string id = places_.newest_of(requester, turn);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    gone = std::move(it->second);
    downloads_.erase(it);
    places_.leave(id);
  }
  end_download(gone, true);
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
    places_.leave(gone->id());
  }
  end_download(gone);
  return 0;
}

void DownloadManager::end_download(const std::shared_ptr<Download>& download, bool evicted) {
  download->end_requests();
  // Held by its own step until that runs: a download in its turn is stopped by the download
  // thread right after it, its file removed and its charge given back then.
  download->in_strand([download, evicted] {
    if (evicted) {
      download->evict();
    } else {
      download->stop();
    }
  });
}

int DownloadManager::remove_session_downloads(const std::string& token) {
  std::vector<std::shared_ptr<Download>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
      if (it->second->session_token() == token) {
        places_.leave(it->first);
        gone.push_back(std::move(it->second));
        it = downloads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : gone) end_download(d);
  return 0;
}

std::size_t DownloadManager::download_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_.size();
}

int DownloadManager::run(int& sleep_ms) {
  reset_waits();
  ++passes_;
  std::vector<std::shared_ptr<Download>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(downloads_.size());
    for (auto& [id, download] : downloads_) snapshot.push_back(download);
  }
  int pause = kIdleMs;
  bool flowing = false;
  for (auto& d : snapshot) {
    // A turn skipped for another thread's step: the download's waker starts the next pass
    // once that step is done.
    if (!d->take_turn()) continue;
    flowing = flowing || d->pace() == DownloadPace::Flowing;
    const Wait w = d->next_wait();
    if (w.pace == Wait::Pace::Now) pause = 0;
    if (w.pace == Wait::Pace::Soon) pause = std::min(pause, kSoonMs);
    if (w.fd >= 0) pause = std::min(pause, kTickMs);  // the channel's keepalives and time-outs
    wait_for(w.fd, w.events);
  }
  // At most one finished download is torn down per pass (its file stays); another one
  // finished is torn down by the next pass, at once.
  std::shared_ptr<Download> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto finished = [](const auto& entry) { return entry.second->finished(); };
    auto it = std::find_if(downloads_.begin(), downloads_.end(), finished);
    if (it != downloads_.end()) {
      done = std::move(it->second);
      downloads_.erase(it);
      places_.leave(done->id());
      if (std::any_of(downloads_.begin(), downloads_.end(), finished)) pause = 0;
    }
  }
  if (done) end_download(done);
  // A download removed meanwhile may go with this last reference, outside every lock.
  done.reset();
  snapshot.clear();
  sleep_ms = pause;
  if (pause > 0 && flowing) pause_briefly(kGather);
  return 0;
}

}  // namespace gw
