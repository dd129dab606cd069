#include "play/play_manager.h"

#include <malloc.h>

#include <algorithm>

#include "play/play_video.h"

namespace gw {

PlayManager::PlayManager(EventSink& events, AudioLibrary& audio, MemoryBudget& budget)
    : events_(events), audio_(audio), budget_(budget), places_({kMaxPlays, kMaxRequesterPlays, kMaxSessionPlays}) {
  use_poll_set(poll_set_);
  budget_.add_reclaimer(*this);
}

PlayManager::PlayManager(EventSink& events, AudioLibrary& audio, std::size_t budget_bytes)
    : events_(events),
      audio_(audio),
      own_budget_(std::make_unique<MemoryBudget>(budget_bytes, budget_bytes)),
      budget_(*own_budget_),
      places_({kMaxPlays, kMaxRequesterPlays, kMaxSessionPlays}) {
  use_poll_set(poll_set_);
  budget_.add_reclaimer(*this);
}

namespace {

const std::string& requester_of(const Play& play) {
  static const std::string local;
  return play.session() ? play.session()->login().requester : local;
}

}  // namespace

PlayManager::~PlayManager() {
  stop();
  budget_.remove_reclaimer(*this);
  std::map<std::string, std::shared_ptr<Play>> plays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plays.swap(plays_);
  }
  for (auto& [id, play] : plays) play->close();
}

int PlayManager::create_realtime_play(std::shared_ptr<Session> session, const std::string& puid, int video_index,
                                      int stream_index, const std::string& codec, std::string& play_id) {
  if (!session) return -1;
  return open_play(
      std::make_shared<Play_RealTime>(std::move(session), events_, puid, video_index, stream_index, codec == "H265"),
      play_id);
}

int PlayManager::open_play(std::shared_ptr<Play> play, std::string& play_id) {
  if (!play || play->id().empty() || !has_room(play->session_token(), requester_of(*play))) return -1;
  play->set_audio(audio_);
  play->set_budget(budget_.account(requester_of(*play)), [this] { shed(); });
  if (play->admit() != 0) return -1;  // charged before the channel or decoder exists
  const int ret = play->open();
  if (ret != 0) {
    play->close();
    return ret;
  }
  if (insert_play(play) != 0) {
    play->close();  // another play of the session took the last place meanwhile
    return -1;
  }
  play_id = play->id();
  return 0;
}

bool PlayManager::has_room(const std::string& token, const std::string& requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  return places_.has_room(token, requester);
}

int PlayManager::insert_play(std::shared_ptr<Play> play) {
  if (!play || play->id().empty()) return -1;
  play->set_wake([this] { wake(); });
  if (!play->account()) play->set_budget(budget_.account(requester_of(*play)), [this] { shed(); });
  std::vector<std::shared_ptr<Play>> evicted;
  const int ret = insert_locked(std::move(play), evicted);
  // Outside the mutex; each ends in its own strand, after a turn under way.
  for (auto& gone : evicted) end_play(gone, true);
  if (ret == 0) wake();  // the new play is checked now, not after an idle pause
  return ret;
}

int PlayManager::insert_locked(std::shared_ptr<Play> play, std::vector<std::shared_ptr<Play>>& evicted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The session's plays are swept once it has ended, under this mutex: a play entered after
  // that would outlive it, holding its places and charges for good.
  if (play->session() && play->session()->ended()) return -1;
  std::vector<std::string> ended;
  const bool entered = places_.enter(play->id(), play->session_token(), requester_of(*play), ended);
  for (const std::string& id : ended) {
    auto it = plays_.find(id);
    if (it == plays_.end()) continue;
    evicted.push_back(std::move(it->second));
    plays_.erase(it);
  }
  if (!entered) return -1;
  std::string id = play->id();
  plays_.emplace(std::move(id), std::move(play));
  return 0;
}

std::uint64_t PlayManager::newest_work(const std::string& requester) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t turn = 0;
  places_.newest_of(requester, turn);
  return turn;
}

void PlayManager::end_newest_work(const std::string& requester) {
  std::shared_ptr<Play> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t turn = 0;
    const std::string id = places_.newest_of(requester, turn);
    auto it = plays_.find(id);
    if (it == plays_.end()) return;
    gone = std::move(it->second);
    plays_.erase(it);
    places_.leave(id);
  }
  end_play(gone, true);
}

void PlayManager::reclaim_soon() {
  reclaim_due_ = true;
  wake();
}

std::shared_ptr<Play> PlayManager::get_play(const std::string& play_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = plays_.find(play_id);
  return it == plays_.end() ? nullptr : it->second;
}

int PlayManager::remove_play(const std::string& play_id) {
  std::shared_ptr<Play> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plays_.find(play_id);
    if (it == plays_.end()) return -1;
    gone = std::move(it->second);
    plays_.erase(it);
    places_.leave(play_id);
  }
  end_play(gone);
  return 0;
}

void PlayManager::end_play(const std::shared_ptr<Play>& play, bool evicted) {
  play->end_requests();
  // Held by its own step until that runs: a play in its turn is closed by the play thread
  // right after it.
  play->in_strand([play, evicted] {
    if (evicted) {
      play->evict();
    } else {
      play->close();
    }
  });
}

int PlayManager::remove_session_plays(const std::string& token) {
  std::vector<std::shared_ptr<Play>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = plays_.begin(); it != plays_.end();) {
      if (it->second->session_token() == token) {
        places_.leave(it->first);
        gone.push_back(std::move(it->second));
        it = plays_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& play : gone) end_play(play);
  return 0;
}

int PlayManager::pop_ready_buffer(const std::string& play_id, std::unique_ptr<PlayBuffer>& out) {
  std::shared_ptr<Play> play = get_play(play_id);
  if (!play) return -1;
  out = play->pop_ready();
  return out ? 0 : 1;
}

int PlayManager::attach_stream(const std::string& play_id) {
  std::shared_ptr<Play> play = get_play(play_id);
  if (!play) return -1;
  play->attach_stream();
  return 0;
}

std::size_t PlayManager::play_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return plays_.size();
}

void PlayManager::shed() {
  std::vector<std::shared_ptr<Play>> plays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plays.reserve(plays_.size());
    for (auto& [id, play] : plays_) plays.push_back(play);
  }
  // The requesters that hold most go first, and of their plays the queues of readers that
  // do not keep up, which are the longest. A play is shed while the gateway is past its
  // total or its own requester past its share.
  struct Entry {
    std::size_t requester_bytes, queued;
    Play* play;
  };
  std::vector<Entry> order;
  order.reserve(plays.size());
  for (auto& play : plays)
    order.push_back({play->account() ? play->account()->held() : 0, play->queued_bytes(), play.get()});
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    return a.requester_bytes != b.requester_bytes ? a.requester_bytes > b.requester_bytes : a.queued > b.queued;
  });
  for (void (Play::*step)() : {&Play::drop_pool, &Play::drop_to_latest_key, &Play::drop_queue}) {
    for (const Entry& e : order) {
      if (e.play->over_budget()) (e.play->*step)();
    }
  }
}

void PlayManager::trim_after_burst() {
  burst_peak_ = std::max(burst_peak_, budget_.take_peak());
  // glibc keeps freed blocks of a few MiB in its arenas once it has seen them freed (its
  // mmap threshold grows); they return to the system only when asked.
  if (burst_peak_ >= kTrimAfterBytes && budget_.held() < burst_peak_ / 4) {
    ::malloc_trim(0);
    burst_peak_ = budget_.held();
  }
}

bool PlayManager::socket_due(const Wait& wait, const PollSet::Entry& entry) const {
  if (wait.fd < 0) return false;
  if (entry.fd != wait.fd) return true;  // not in the set: the pause polled it beside
  return std::binary_search(ready_.begin(), ready_.end(), wait.fd);
}

void PlayManager::schedule_wait(const Wait& wait, PollSet::Entry& entry, int& pause) {
  if (wait.pace == Wait::Pace::Now) pause = 0;
  if (wait.pace == Wait::Pace::Soon) pause = std::min(pause, soon_ms_.load());
  if (!poll_set_.watch(entry, wait.fd, wait.events)) wait_for(wait.fd, wait.events);
}

bool PlayManager::schedules_match(const std::vector<std::shared_ptr<Play>>& snapshot) const {
  if (schedules_.size() != snapshot.size()) return false;
  auto it = schedules_.begin();
  for (const auto& play : snapshot) {
    if (!it->second.belongs_to(play)) return false;
    ++it;
  }
  return true;
}

void PlayManager::sync_schedules(const std::vector<std::shared_ptr<Play>>& snapshot) {
  // Most passes find the same plays as the last one: checked by identity, no id compared.
  if (schedules_match(snapshot)) return;
  // Both are in id order. The schedules of plays that have gone leave before any socket is
  // watched again, so that a socket number one of them had, reused by a new play's channel,
  // is watched for the new one.
  auto it = schedules_.begin();
  auto drop = [this](std::map<std::string, Schedule>::iterator gone) {
    poll_set_.forget(gone->second.link_poll);
    poll_set_.forget(gone->second.source_poll);
    return schedules_.erase(gone);
  };
  for (const auto& play : snapshot) {
    const std::string& id = play->id();
    while (it != schedules_.end() && (it->first < id || (it->first == id && !it->second.belongs_to(play))))
      it = drop(it);
    if (it == schedules_.end() || it->first != id) it = schedules_.emplace_hint(it, id, Schedule{play});
    ++it;
  }
  while (it != schedules_.end()) it = drop(it);
}

int PlayManager::run(int& sleep_ms) {
  reset_waits();
  ++passes_;
  // Charges of running work let in past the memory total: room is made here, under no lock.
  if (reclaim_due_.exchange(false)) budget_.reclaim();
  std::vector<std::shared_ptr<Play>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot.reserve(plays_.size());
    for (auto& [id, play] : plays_) snapshot.push_back(play);
  }
  poll_set_.collect(ready_);
  wait_for(poll_set_.fd(), POLLIN);
  sync_schedules(snapshot);
  const auto now = std::chrono::steady_clock::now();
  const auto idle = std::chrono::milliseconds(idle_ms_.load());
  // On the slow tick every play has a turn, for the keepalives and time-outs of its channel.
  const bool tick = now >= next_tick_;
  if (tick) next_tick_ = now + idle;
  int pause = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - now).count());
  auto next = schedules_.begin();  // in step with the snapshot
  for (auto& play : snapshot) {
    Schedule& s = (next++)->second;
    const bool woken = play->take_wake();
    const bool busy = s.link.pace != Wait::Pace::Idle || s.source.pace != Wait::Pace::Idle;
    if (woken || busy || tick || socket_due(s.link, s.link_poll) || socket_due(s.source, s.source_poll)) {
      ++turns_;
      // A turn skipped for another thread's step comes back woken on the next pass.
      if (play->take_turn()) {
        s.link = play->next_wait();
        s.source = play->source_wait();
      }
    }
    schedule_wait(s.link, s.link_poll, pause);
    schedule_wait(s.source, s.source_poll, pause);
  }
  sleep_ms = std::max(pause, 0);
  // A play removed meanwhile may go with this last reference, outside every lock.
  snapshot.clear();
  trim_after_burst();
  return 0;
}

}  // namespace gw
