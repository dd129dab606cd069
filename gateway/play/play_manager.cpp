#include "play/play_manager.h"

#include <vector>

namespace gw {

PlayManager::PlayManager() = default;

PlayManager::~PlayManager() {
  stop();
  for (auto& [id, play] : plays_) play->close();
}

int PlayManager::create_realtime_play(const std::string&, const std::string&, int, int,
                                      const std::string&, std::string&) {
  return -1;
}

void PlayManager::insert_play(std::unique_ptr<Play> play) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string id = play->id();
    plays_[id] = std::move(play);
  }
  wake();  // the new play is checked now, not after an idle pause
}

Play* PlayManager::find_play(const std::string& play_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = plays_.find(play_id);
  return it == plays_.end() ? nullptr : it->second.get();
}

int PlayManager::remove_play(const std::string& play_id) {
  std::unique_ptr<Play> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = plays_.find(play_id);
    if (it == plays_.end()) return -1;
    gone = std::move(it->second);
    plays_.erase(it);
  }
  gone->close();
  return 0;
}

int PlayManager::remove_session_plays(const std::string& token) {
  std::vector<std::unique_ptr<Play>> gone;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = plays_.begin(); it != plays_.end();) {
      if (it->second->session_token() == token) {
        gone.push_back(std::move(it->second));
        it = plays_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& play : gone) play->close();
  return 0;
}

int PlayManager::pop_ready_buffer(const std::string& play_id, std::unique_ptr<PlayBuffer>& out) {
  Play* play = find_play(play_id);
  if (!play) return -1;
  out = play->pop_ready();
  return out ? 0 : 1;
}

int PlayManager::run(int& sleep_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Without plays the thread only waits for insert_play to wake it.
  sleep_ms = plays_.empty() ? 100 : 10;
  for (auto& [id, play] : plays_) play->check();
  return 0;
}

}  // namespace gw
