// Owns the downloads and drives them on the download thread, which sleeps like the play
// thread: until a channel's socket is ready, an answer or a new download wakes it, a
// download that can only be asked again needs the short interval, or the slow tick for the
// channels' keepalives and time-outs comes; with no channel at all it waits for a wake
// alone. While frames stream in, it looks again after a brief pause instead. Downloads are
// shared as std::shared_ptr, like plays: whoever holds one may use it on any thread; the
// map holds them until they are removed.
//
// Threads: the download thread checks the downloads, each in a turn of its strand; the HTTP
// thread enters, steers and removes them. Entering a download may end others to make room
// (the even share, core/shares.h), and so may the memory budget through this manager (a
// Reclaimer): those leave the map on the thread that ends them and end in their own strand,
// as a removal's do: at once when idle, or right after a turn under way, so that no thread
// waits for a download's channel or disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory_budget.h"
#include "core/shares.h"
#include "core/task.h"
#include "core/work_places.h"
#include "download/download.h"

namespace gw {

class DownloadManager : public Task, public MemoryBudget::Reclaimer {
 public:
  // The downloads one session may have at once, those of all sessions of one requester
  // (their logins' requester, core/shares.h) and those of the whole gateway; more are
  // refused (-1), so that a page cannot make the gateway hold channels, writers and open
  // files without end, and the user's page can still start its own however many another
  // page holds. When the whole gateway's are full, a requester below an even share of them
  // is let in and the newest download of the requester holding most fails (Status 4,
  // error -1, no file left).
  static constexpr std::size_t kMaxSessionDownloads = shares::kSessionDownloads;
  static constexpr std::size_t kMaxRequesterDownloads = shares::kRequesterDownloads;
  static constexpr std::size_t kMaxDownloads = shares::kDownloads;
  // The short interval (a retry waiting), the slow tick while a channel is open, and the
  // pause with no channel (only a wake has work then).
  static constexpr int kSoonMs = 10;
  static constexpr int kTickMs = 1000;
  static constexpr int kIdleMs = 60000;
  // The pause after a pass that took frames and left none waiting: the relay is sending, and
  // what it sends meanwhile is taken by the next pass in one go instead of a wake-up for each
  // packet. A channel's socket takes 100 KB; a relay on the same machine fills that in about
  // a third of a millisecond, so the relay does not wait for room while the frames gather.
  static constexpr std::chrono::microseconds kGather{200};

  DownloadManager();
  ~DownloadManager() override;

  // The directory every download is placed in (default: the user's download directory).
  void set_root(std::string root);
  std::string root();
  // The folders the downloads made, for every download to share.
  const std::shared_ptr<DownloadFolders>& folders() const { return folders_; }

  // The gateway's memory total that downloads are charged to (none: nothing is charged),
  // which may end them to make room. Set once, before any download starts; it must outlive
  // the manager.
  void set_budget(MemoryBudget* budget) {
    budget_ = budget;
    if (budget_) budget_->add_reclaimer(*this);
  }
  // Admission before a download allocates anything: its channel and writer charged to the
  // requester of `session`, 0 with `out` set (empty without a budget), or -1 when the
  // requester's share or the total has no room.
  int admit(const Session& session, MemoryBudget::Charge& out);
  // Whether the session `token`, of `requester`, may start another download, room that
  // insert_download would make included.
  bool has_room(const std::string& token, const std::string& requester = {});
  // Enters a started download into the map under its id: 0, or -1 when it has no id, its
  // session has ended (its downloads are swept, or being swept) or has
  // kMaxSessionDownloads downloads already, its requester kMaxRequesterDownloads, or
  // kMaxDownloads are open and shares::admit makes no room (not entered; the caller stops
  // it). Downloads ended to make room have their requests cancelled before it returns, and
  // are stopped in their strand.
  int insert_download(std::shared_ptr<Download> download);
  // The download, held, or null.
  std::shared_ptr<Download> find_download(const std::string& id);
  // Removes and stops the download `id` of the session `token`: 0, or -1 when there is no
  // such download of that session (another session's download is not touched). Its
  // requests are cancelled before this returns; the caller does not wait for the
  // download's turn: one in its turn is stopped (its file removed, its charge given back)
  // by the download thread right after it.
  int remove_download(const std::string& id, const std::string& token);
  // Removes and stops every download of the session as remove_download does; an
  // unfinished one leaves no file.
  int remove_session_downloads(const std::string& token);
  std::size_t download_count();

  // MemoryBudget::Reclaimer: the newest download of a requester, ended as insert_download
  // ends one.
  std::uint64_t newest_work(const std::string& requester) override;
  void end_newest_work(const std::string& requester) override;

  // One pass of the download thread; public for tests that drive downloads without it.
  int run(int& sleep_ms) override;
  std::uint64_t passes() const { return passes_.load(); }

 private:
  // Lock discipline: mutex_ guards the map, its places and the root, and is a leaf. The
  // download thread copies the downloads out under it and checks them outside, so the HTTP
  // thread never waits for a pass; downloads are stopped outside it too (those ended to make
  // room included), in their strands.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Download>> downloads_;
  WorkPlaces places_;  // the places of the downloads in downloads_
  std::string root_;
  std::atomic<std::uint64_t> passes_{0};
  MemoryBudget* budget_ = nullptr;  // set before the downloads
  const std::shared_ptr<DownloadFolders> folders_ = std::make_shared<DownloadFolders>();

  // insert_download under mutex_: the downloads taken out to make room go to `evicted`.
  int insert_locked(const std::shared_ptr<Download>& download, std::vector<std::shared_ptr<Download>>& evicted);
  // Any thread: the download's requests go now; its stop (for one ended to make room, its
  // eviction, Status 4) in its strand.
  static void end_download(const std::shared_ptr<Download>& download, bool evicted = false);
};

}  // namespace gw
