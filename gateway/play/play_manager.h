// Owns every play and drives them on the play thread every 10 ms. Plays are shared as
// std::shared_ptr: whoever holds one may use it on any thread; the map holds them until
// they are removed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task.h"
#include "play/play.h"

namespace gw {

class PlayManager : public Task {
 public:
  // The plays one session may have at once; more are refused (-1), so that a page cannot
  // make the gateway hold media channels and buffers without end.
  static constexpr std::size_t kMaxSessionPlays = 64;

  // `events` takes the PlayEvent texts of the plays it makes; it must outlive the manager.
  explicit PlayManager(EventSink& events);
  ~PlayManager() override;

  // Starts a live play of a device camera for `session`: 0 with `play_id` set; -1 without
  // a session or when the session has kMaxSessionPlays plays already; otherwise the play's
  // open result (the play is gone). The codec "H265" (exactly) asks for the I420 road,
  // anything else for FLV.
  int create_realtime_play(std::shared_ptr<Session> session, const std::string& puid, int video_index,
                           int stream_index, const std::string& codec, std::string& play_id);
  // Whether the session `token` may start another play.
  bool has_room(const std::string& token);
  // Enters an opened play into the map under its id: 0, or -1 when its session has
  // kMaxSessionPlays plays already (the play is not entered; the caller closes it).
  int insert_play(std::shared_ptr<Play> play);
  // The play, held, or null: valid on any thread for as long as the caller keeps it.
  std::shared_ptr<Play> get_play(const std::string& play_id);
  // -1 when unknown; otherwise the play is closed and deleted, 0.
  int remove_play(const std::string& play_id);
  int remove_session_plays(const std::string& token);
  // -1 unknown play, 1 nothing ready, 0 with `out` set.
  int pop_ready_buffer(const std::string& play_id, std::unique_ptr<PlayBuffer>& out);
  // A new stream connection for the play: it gets the header bytes before anything else.
  // -1 when unknown.
  int attach_stream(const std::string& play_id);
  std::size_t play_count();

  // One pass of the play thread; public for tests that drive plays without the thread.
  int run(int& sleep_ms) override;

 private:
  EventSink& events_;
  // Lock discipline: mutex_ guards only the map and is a leaf. The play thread copies the
  // plays out under it and checks them outside, so the HTTP thread never waits for a pass;
  // plays are closed outside it too.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Play>> plays_;
  std::map<std::string, std::size_t> session_plays_;  // session token -> its plays in plays_

  // A play leaves the map: its session's count goes down. Callers hold mutex_.
  void forget_locked(const Play& play);
};

}  // namespace gw
