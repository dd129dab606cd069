// Owns every play and drives them on the play thread every 10 ms.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/task.h"
#include "play/play.h"

namespace gw {

class PlayManager : public Task {
 public:
  PlayManager();
  ~PlayManager() override;

  // Starts a live play of a device camera for the session of `token`. 0 with `play_id`
  // set, or an error code. No live play kind is registered yet: -1.
  int create_realtime_play(const std::string& token, const std::string& puid, int video_index,
                           int stream_index, const std::string& codec, std::string& play_id);
  // Enters an opened play into the map under its id.
  void insert_play(std::unique_ptr<Play> play);
  // The play or null. Plays leave the map only on the HTTP thread, so a pointer found
  // there stays valid for the rest of that thread's current step.
  Play* find_play(const std::string& play_id);
  // -1 when unknown; otherwise the play is closed and deleted, 0.
  int remove_play(const std::string& play_id);
  int remove_session_plays(const std::string& token);
  // -1 unknown play, 1 nothing ready, 0 with `out` set.
  int pop_ready_buffer(const std::string& play_id, std::unique_ptr<PlayBuffer>& out);

  // Request handlers hold this around a lookup and their change of a play.
  std::recursive_mutex& mutex() { return mutex_; }

 protected:
  int run(int& sleep_ms) override;

 private:
  // Lock discipline: mutex_ (recursive: handlers hold it and then call find_play) guards
  // the map and is taken before any play's own mutexes; plays are closed outside it.
  std::recursive_mutex mutex_;
  std::map<std::string, std::unique_ptr<Play>> plays_;
};

}  // namespace gw
