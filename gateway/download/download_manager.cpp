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

DownloadManager::DownloadManager() : root_(default_download_root()) {}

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
  auto it = session_downloads_.find(token);
  if (it != session_downloads_.end() && it->second >= kMaxSessionDownloads) return false;
  // Room that ending another requester's download would make is room.
  return shares::admit(requester_downloads_.holdings(), requester, 1, kMaxDownloads,
                       shares::share_of(requester, kMaxRequesterDownloads))
             .kind != shares::Admission::Refuse;
}

int DownloadManager::insert_download(std::shared_ptr<Download> download) {
  if (!download || download->id().empty()) return -1;
  std::vector<std::shared_ptr<Download>> evicted;
  const int ret = insert_locked(download, evicted);
  // Outside the mutex, on this thread, as a removal's.
  for (auto& gone : evicted) gone->evict();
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
  auto session = session_downloads_.find(download->session_token());
  if (session != session_downloads_.end() && session->second >= kMaxSessionDownloads) return -1;
  if (downloads_.count(download->id()) != 0) return -1;
  const std::string requester = requester_of(*download);
  for (;;) {
    const shares::Admission room = shares::admit(requester_downloads_.holdings(), requester, 1, kMaxDownloads,
                                                 shares::share_of(requester, kMaxRequesterDownloads));
    if (room.kind == shares::Admission::Refuse) return -1;
    if (room.kind == shares::Admission::Admit) break;
    std::shared_ptr<Download> gone = take_newest_locked(room.victim);
    if (!gone) return -1;
    evicted.push_back(std::move(gone));
  }
  ++session_downloads_[download->session_token()];
  requester_downloads_.add(requester);
  entered_[download->id()] = shares::next_turn();
  downloads_.emplace(download->id(), download);
  return 0;
}

std::shared_ptr<Download> DownloadManager::take_newest_locked(const std::string& requester) {
  auto newest = downloads_.end();
  std::uint64_t turn = 0;
  for (auto it = downloads_.begin(); it != downloads_.end(); ++it) {
    auto t = entered_.find(it->first);
    if (t != entered_.end() && t->second > turn && requester_of(*it->second) == requester) {
      newest = it;
      turn = t->second;
    }
  }
  if (newest == downloads_.end()) return nullptr;
  std::shared_ptr<Download> gone = std::move(newest->second);
  downloads_.erase(newest);
  forget_locked(*gone);
  return gone;
}

void DownloadManager::forget_locked(const Download& download) {
  auto it = session_downloads_.find(download.session_token());
  if (it != session_downloads_.end() && --it->second == 0) session_downloads_.erase(it);
  requester_downloads_.remove(requester_of(download));
  entered_.erase(download.id());
}

std::uint64_t DownloadManager::newest_work(const std::string& requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t turn = 0;
  for (const auto& [id, download] : downloads_) {
    auto t = entered_.find(id);
    if (t != entered_.end() && t->second > turn && requester_of(*download) == requester) turn = t->second;
  }
  return turn;
}

void DownloadManager::end_newest_work(const std::string& requester) {
  std::shared_ptr<Download> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone = take_newest_locked(requester);
  }
  if (gone) gone->evict();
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
    forget_locked(*gone);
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
        requester_downloads_.remove(requester_of(*it->second));
        entered_.erase(it->first);
        gone.push_back(std::move(it->second));
        it = downloads_.erase(it);
      } else {
        ++it;
      }
    }
    session_downloads_.erase(token);
  }
  for (auto& d : gone) d->stop();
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
  for (auto& d : snapshot) d->check();
  int pause = kIdleMs;
  bool flowing = false;
  for (auto& d : snapshot) {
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
      forget_locked(*done);
      if (std::any_of(downloads_.begin(), downloads_.end(), finished)) pause = 0;
    }
  }
  if (done) done->stop();
  // A download removed meanwhile may go with this last reference, outside every lock.
  done.reset();
  snapshot.clear();
  sleep_ms = pause;
  if (pause > 0 && flowing) pause_briefly(kGather);
  return 0;
}

}  // namespace gw
