// Owns every play and drives them on the play thread. A pass gives a turn to each play that
// has something to do (its channel's socket or its microphone ready, an answer or a new
// entry waking it, frames left by its last turn, a step that can only be asked again), and
// to every play on the slow tick, for the channels' keepalives and time-outs; a turn is
// bounded (the channel's turn), so every ready play has its turn before any has a second.
// The thread then sleeps until one of those comes. Plays are shared as std::shared_ptr:
// whoever holds one may use it on any thread; the map holds them until they are removed.
//
// Threads: the play thread checks the plays; the HTTP thread (and the session thread, for a
// live play started once the camera's codec is known) enters, steers and removes them.
// Entering a play may end others to make room (the even share, core/shares.h): they leave
// the map on the entering thread and end in their own strand, as a removal's do. So do
// those the memory budget ends through this manager (a Reclaimer), on the admitting thread
// or, for a charge of running work, at the start of the play thread's next pass.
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
#include "core/poll_set.h"
#include "core/shares.h"
#include "core/task.h"
#include "core/work_places.h"
#include "play/play.h"

namespace gw {

class PlayManager : public Task, public MemoryBudget::Reclaimer {
 public:
  // The plays one session may have at once; more are refused (-1), so that a page cannot
  // make the gateway hold media channels and buffers without end.
  static constexpr std::size_t kMaxSessionPlays = shares::kSessionPlays;
  // The plays of all sessions together: each holds a media channel (a descriptor) and
  // buffers, and sessions are many. When they are full, a requester below an even share of
  // them is let in and the newest play of the requester holding most ends (PlayEvent 4,
  // error -1).
  static constexpr std::size_t kMaxPlays = shares::kPlays;
  // The plays of all sessions of one requester (their logins' requester, core/shares.h):
  // however many plays one page holds, the user's page can still start its own.
  static constexpr std::size_t kMaxRequesterPlays = shares::kRequesterPlays;
  // Once what the budget holds has come down to a quarter of a peak of at least this much,
  // the allocator gives the freed memory back to the system.
  static constexpr std::size_t kTrimAfterBytes = 32 * 1024 * 1024;

  // `events` takes the PlayEvent texts of the plays it makes, `audio` gives them their
  // speakers and microphone, `budget` is the gateway's memory total that the plays are
  // charged to by requester; all must outlive the manager.
  PlayManager(EventSink& events, AudioLibrary& audio, MemoryBudget& budget);
  // With a budget of its own: `budget_bytes` in all, every requester's share the whole
  // (tests make it small).
  explicit PlayManager(EventSink& events, AudioLibrary& audio = AudioLibrary::system(),
                       std::size_t budget_bytes = MemoryBudget::kTotalBytes);
  ~PlayManager() override;

  // Starts a live play of a device camera for `session`: 0 with `play_id` set; -1 without
  // a session, when the session has ended or has kMaxSessionPlays plays already, its
  // requester kMaxRequesterPlays, kMaxPlays are open and no room can be made (insert_play),
  // or its requester's memory share has no room for the play; otherwise the play's open
  // result (the play is gone). The codec "H265" (exactly) asks for the I420 road,
  // anything else for FLV.
  int create_realtime_play(std::shared_ptr<Session> session, const std::string& puid, int video_index, int stream_index,
                           const std::string& codec, std::string& play_id);
  // Gives a new play the manager's audio libraries and its requester's account, charges
  // its channel and decoder (admit), opens it and enters it: 0 with `play_id` set; -1 when
  // the play has no id, or is refused as insert_play says, or the requester's memory share
  // has no room; otherwise the play's open result. A play not entered is closed, and
  // leaves nothing.
  int open_play(std::shared_ptr<Play> play, std::string& play_id);
  // Whether the session `token`, of `requester`, may start another play (and any session
  // may), room that insert_play would make included.
  bool has_room(const std::string& token, const std::string& requester = {});
  // Enters an opened play into the map under its id, counting its buffers in the budget: 0,
  // or -1 when its session has ended (its plays are swept, or being swept), has
  // kMaxSessionPlays plays already, its requester kMaxRequesterPlays, or kMaxPlays are open
  // and shares::admit makes no room (the play is not entered; the caller closes it). Plays
  // ended to make room are closed on this thread before it returns.
  int insert_play(std::shared_ptr<Play> play);
  // The play, held, or null: valid on any thread for as long as the caller keeps it.
  std::shared_ptr<Play> get_play(const std::string& play_id);
  // -1 when unknown; otherwise the play is closed and deleted, 0. The caller does not wait
  // for the play's turn: a play in its turn is closed by the play thread right after it.
  int remove_play(const std::string& play_id);
  int remove_session_plays(const std::string& token);
  // -1 unknown play, 1 nothing ready, 0 with `out` set.
  int pop_ready_buffer(const std::string& play_id, std::unique_ptr<PlayBuffer>& out);
  // A new stream connection for the play: it gets the header bytes before anything else.
  // -1 when unknown.
  int attach_stream(const std::string& play_id);
  std::size_t play_count();
  AudioLibrary& audio() { return audio_; }
  MemoryBudget& budget() { return budget_; }
  // Past a requester's share or the total, any thread: the plays of the requesters that
  // hold most, and of those the longest queues, give up their pools, then drop their
  // queues to their latest key picture, then drop them whole, until each requester is
  // within its share and the gateway within its total.
  void shed();

  // MemoryBudget::Reclaimer: the newest play of a requester, ended as insert_play ends one.
  std::uint64_t newest_work(const std::string& requester) override;
  void end_newest_work(const std::string& requester) override;
  void reclaim_soon() override;

  // One pass of the play thread; public for tests that drive plays without the thread.
  int run(int& sleep_ms) override;
  // The short pass interval and the slow tick (see Wait); tests and benchmarks stretch them.
  void set_intervals(std::chrono::milliseconds soon, std::chrono::milliseconds idle) {
    soon_ms_ = static_cast<int>(soon.count());
    idle_ms_ = static_cast<int>(idle.count());
  }
  std::uint64_t passes() const { return passes_.load(); }
  // Turns given to plays so far (any thread).
  std::uint64_t turns() const { return turns_.load(); }

 private:
  EventSink& events_;
  AudioLibrary& audio_;
  std::unique_ptr<MemoryBudget> own_budget_;  // the budget when none was handed over
  MemoryBudget& budget_;                      // declared before the plays, whose buffers count in it
  // Lock discipline: mutex_ guards only the map and its places, and is a leaf. The play
  // thread copies the plays out under it and checks them outside, so the HTTP thread never
  // waits for a pass; plays are closed outside it too (those ended to make room included).
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Play>> plays_;
  WorkPlaces places_;                     // the places of the plays in plays_
  std::atomic<bool> reclaim_due_{false};  // reclaim_soon() asked, for the next pass
  std::atomic<int> soon_ms_{10};
  std::atomic<int> idle_ms_{1000};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> turns_{0};
  std::size_t burst_peak_ = 0;  // play thread: the most the plays' buffers held since the last trim

  // insert_play under mutex_: the plays taken out to make room go to `evicted`.
  int insert_locked(std::shared_ptr<Play> play, std::vector<std::shared_ptr<Play>>& evicted);
  // The play thread's own: what each play waited for after its last turn (its media link
  // and its other source, a talk's microphone), with their sockets in the set, by play id.
  struct Schedule {
    explicit Schedule(const std::shared_ptr<Play>& play) : owner(play) {}
    // Compared by control block, which the weak reference keeps from being reused by a new
    // play while the schedule lives; the play itself may have gone.
    bool belongs_to(const std::shared_ptr<Play>& play) const {
      return !owner.owner_before(play) && !play.owner_before(owner);
    }
    std::weak_ptr<Play> owner;
    Wait link = Wait::now();
    Wait source = Wait::idle();
    PollSet::Entry link_poll;
    PollSet::Entry source_poll;
  };
  PollSet poll_set_;
  std::vector<int> ready_;
  std::map<std::string, Schedule> schedules_;  // exactly the last snapshot's plays, in its order
  std::chrono::steady_clock::time_point next_tick_{};

  // Any thread: the play's requests go now; the rest of its closing (and for a play ended to
  // make room, its PlayEvent) in its strand.
  static void end_play(const std::shared_ptr<Play>& play, bool evicted = false);
  // Play thread: whether `wait` names a socket the last wait found ready, or one the set
  // does not watch (which may be ready too).
  bool socket_due(const Wait& wait, const PollSet::Entry& entry) const;
  // Play thread: watches the socket of `wait`, or names it to the pause when the set
  // cannot; lowers `pause` to what the wait asks.
  void schedule_wait(const Wait& wait, PollSet::Entry& entry, int& pause);
  // Play thread: schedules_ made to hold the plays of `snapshot` (in id order, as plays_).
  bool schedules_match(const std::vector<std::shared_ptr<Play>>& snapshot) const;
  void sync_schedules(const std::vector<std::shared_ptr<Play>>& snapshot);
  // Play thread: memory freed after a burst goes back to the system.
  void trim_after_burst();
};

}  // namespace gw
