// One recorded file being saved to a local file: from the platform's cloud storage
// (Download_CloudFile) or from a device's storage (Download_DeviceFile). The platform pushes
// the file over a media channel as media frames; video and audio go into an MP4, AVI or WAV
// file through the recording writer, picture data into a JPEG or BMP file as it comes.
// Progress and outcome reach the page as DownlaodEvent texts on the session's WebSocket.
//
// Threads, as for plays: the session thread only records an answer (through the media
// link); the download thread makes and runs the channel and writes the frames (check, in
// its turn); the HTTP thread pauses, resumes and stops, and the thread that makes room ends
// a download, in the download's strand: at once when it is idle, or right after the turn
// under way, so that none of them waits for the channel's reads or the writer's disk. Every
// request carries a generation, so an answer overtaken by a pause, a resume or a stop is
// dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/page.h"
#include "download/download_files.h"
#include "download/download_folders.h"
#include "download/download_path.h"
#include "download/download_writer.h"
#include "download/space_floor.h"
#include "core/wait.h"
#include "core/memory_budget.h"
#include "core/strand.h"
#include "gwchannel/wbt_channel.h"
#include "link/media_link.h"
#include "session/session.h"
#include "vylog/vylog.h"

namespace gw {

// Where a download stands.
enum class DownloadState {
  Idle,       // not started
  Requested,  // a request for a channel is out, or its answer waits for the download thread
  Waiting,    // no request out: check asks again once the retry delay has passed
  Channel,    // the channel is connecting or streaming
  Paused,     // the page paused it: nothing is asked until it resumes
  Finished,   // complete: the file is in place (Status 3)
  Failed,     // the file could not be written: nothing more happens (Status 4 was sent)
};

// What the last check of a download saw of its frames.
enum class DownloadPace {
  Idle,     // no frame arrived
  Flowing,  // frames arrived and none wait: more are on the way while the channel stays open
  Waiting,  // the pass ran out of time with frames waiting: the next pass follows at once
};

// The Status of a DownlaodEvent text.
enum class DownloadStatus {
  Requesting = 1,  // a cloud download sends its request
  Progress = 2,    // frames arrive (at most once a second)
  Complete = 3,    // end of stream: the file is complete
  Failed = 4,      // platform error, unreadable answer, channel or file failure
};

class Download : public WBTChannelHandler, public MediaLinkClient, public Logable {
 public:
  enum Source { kCloud = 0, kDevice = 1 };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kProgressInterval{1};
  // One pass of the download thread writes frames for at most this long before it lets
  // the other downloads (and the page's pause or stop) have their turn.
  static constexpr std::chrono::milliseconds kPassBudget{50};
  // The writer's index (an entry per frame written, kept until its file is finished) is
  // charged ahead of its growth: before a frame is written the charge holds the index by
  // the writer's count and at least kIndexHeadroom more, and grows by kIndexStep at a time.
  static constexpr std::size_t kIndexHeadroom = 512 * 1024;
  static constexpr std::size_t kIndexStep = 1024 * 1024;
  // The Error of a download's Status 4 when its page has no room for its memory, and when
  // its file system would drop under the floor of free space (the writers' full disk).
  static constexpr int kErrNoMemory = -1;
  static constexpr int kErrNoSpace = -5;

  // id() is empty when no identifier could be made; whoever creates the download must
  // then fail instead of entering it anywhere. `root` is the download root the local path
  // is placed in; `total_size` (the page's size of the file, bytes) scales the progress.
  // `events` takes the DownlaodEvent texts and must outlive the download.
  Download(std::shared_ptr<Session> session, EventSink& events, int source, std::string root, std::string local_path,
           std::uint64_t total_size);
  // A download dropped without stop() still leaves no request and no temporary file.
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const std::string& id() const { return id_; }
  int source() const { return source_; }
  const std::string& session_token() const { return token_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  const std::string& local_path() const { return local_path_; }
  // The monotonic clock of the retry delay, progress events and the pass budget; tests
  // replace it. Set before start().
  void set_clock(Clock clock) {
    clock_ = clock;
    link_.set_clock(std::move(clock));
  }
  // The end of the window the page asked for, in wall-clock seconds since 1970 as the frames'
  // heads carry them (their first field). A recording ends with what it has (Status 3) at
  // the first frame whose seconds lie after it, once a frame at or before it was taken: a
  // recording whose clock runs elsewhere altogether is not cut at its first frame. Picture
  // data frames carry no recording time: a picture file ends with its bytes. Set before
  // start().
  void set_end_time(std::int64_t end_utc);
  // How the free space of the target's file system is read; tests replace it. Set before
  // start().
  void set_space_probe(SpaceProbe probe) { space_probe_ = std::move(probe); }
  // The folders the gateway's downloads made, which this download shares with the others
  // (without: its own alone). Set before start().
  void set_folders(std::shared_ptr<DownloadFolders> folders) { folders_ = std::move(folders); }

  // Places the local path inside the root, chooses the writer by the extension, makes the
  // directories, makes the writer and sends the first request: 0, -1102 for a refused path
  // or extension (nothing made), -1 when the target's folder cannot be written, or the
  // writer's code. No file is made before the first frame the writer can write.
  virtual int start();
  // Ends the download: no request is sent or answered any more, the channel and the writer
  // are closed, an unfinished download removes its temporary files, and its charge goes.
  // Idempotent. Runs at once on the calling thread: once the download is shared, in its
  // strand (the manager's removals).
  virtual int stop();
  // Ends the download to make room for another requester's work (core/shares.h): stopped,
  // no file left, and the page told (Status 4, error -1) unless it had completed or failed.
  // Once the download has left the manager's map, in its strand.
  void evict();
  // One step on the download thread: -1 once finished, failed or stopped, otherwise the
  // channel's result (0 fine).
  virtual int check();
  // The download thread's turn: check() unless another thread is at one of the download's
  // steps just then, in which case the turn is skipped (false) and the download's waker
  // called once that step is done. What other threads asked for meanwhile runs right after
  // the turn, on this thread.
  bool take_turn();
  // Any thread: runs `step` now, or, when another thread is at one of the download's steps
  // (the download thread's turn, say), leaves it to that thread, which runs it as soon as
  // its own step ends. A step left behind must keep what it needs alive (the download
  // thread holds its downloads for the pass).
  void in_strand(std::function<void()> step) { strand_.run(std::move(step)); }
  // Any thread: no request of the download is sent or answered any more; the session
  // forgets them (waiting only for a delivery in progress). stop() follows, in the strand.
  void end_requests() { link_.close(); }

  // What the download's channel and writer are charged to its requester, admitted before
  // start(). The charge grows with each longer frame before the channel holds it and with
  // the writer's index; refused, the download fails (Status 4, kErrNoMemory) and leaves no
  // file. It goes with stop().
  void hold_charge(MemoryBudget::Charge charge);

  // Steering, HTTP thread, in the strand: done now, or right after the download's turn.
  // Pause drops the channel and asks nothing until resume; resume acts only on a paused
  // download and asks again from the position reached.
  int pause();
  int resume();

  // WBTChannelHandler, on the download thread inside check().
  void on_connected(WBTChannel& channel) override;
  void on_error(WBTChannel& channel, int code) override;
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;
  // A longer frame is charged before the channel holds it; refused, check() fails the
  // download.
  bool admit_frame(WBTChannel& channel, std::size_t length) override;

  DownloadState state();
  bool finished();
  std::uint64_t bytes_received();
  // Whole seconds reached in the file (video), or bytes written (picture file): where a
  // repeated request starts.
  std::int64_t position();
  // What the last check saw of the frames.
  DownloadPace pace();
  // After check(), on the download thread: what the next check waits for (the channel's
  // socket, an answer's wake, the retry delay, or at once when frames were left waiting).
  Wait next_wait();
  // Called (under the link's answer lock, so it must only signal) whenever an answer
  // waits for the download thread, or a skipped turn can be taken; the manager's wake.
  void set_waker(std::function<void()> waker);
  // The temporary file of the target, empty before start or once gone (tests).
  std::string temporary_path();

 protected:
  // MediaLinkClient. The device download first puts the session's fixed address in place
  // of the answered one.
  std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token) override;
  void on_link_failed(int code, bool opening) override;

  // Makes the writer of the target's kind, which names its files through `files`: 0 or
  // the code.
  virtual int open_writer(WriterKind kind, DownloadFiles& files, std::unique_ptr<DownloadWriter>& out) {
    return open_download_writer(kind, files, out);
  }

  void send_event(DownloadStatus status, int error);
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  WriterKind writer_kind() const { return writer_kind_; }

  // Queues `request` under the current generation with `stage`; refused once stopped. Only
  // inside start_request or storage_request.
  int queue_request(std::unique_ptr<PlatformRequest> request, int stage) {
    return link_.queue_request(std::move(request), stage);
  }
  // The start of the next request (seconds, or bytes for a picture file), fixed when it
  // is sent. Read by the request builders, under the link's answer lock.
  std::int64_t request_position() const { return request_position_; }

  // Lock discipline (the plays' rules):
  // - step_mutex_ serialises the download's link (channel and request state), writer and
  //   files: check() on the download thread, pause, resume and stop on the HTTP thread (or
  //   on the thread that makes room). The step that holds it long (a turn's channel reads
  //   and disk writes) runs in the strand, as do steering and the manager's removals, so
  //   that none waits for another; the reads (state, next_wait...) hold it only briefly.
  //   Channel callbacks run under it (inside check). Never held while the session's
  //   requests are cancelled (MediaLink::close).
  // - the link's answer lock guards the request position (fixed in the restart's prepare).
  // - finished_mutex_ guards the finished flag only; a leaf.
  // - waker_mutex_ guards waker_; a leaf, never held while the waker is called.
  std::mutex step_mutex_;
  MediaLink link_;

 private:
  // Sends the kind's request under a new generation from the position reached: Requested,
  // or Waiting when refused. Callers hold step_mutex_.
  void restart_request();
  // End of stream: finishes and renames the files, then Status 3; or Status 4 when they
  // cannot be finished. Callers hold step_mutex_.
  void complete();
  // The file cannot be written: everything closes, the temporary files go, Status 4 with
  // the code, and the download does nothing more. Callers hold step_mutex_.
  void fail(int code);
  // Closes the writer and removes the temporary files. Callers hold step_mutex_.
  void abandon();
  // Whether a frame of this kind was written already: after a repeated request the stream
  // starts again at the whole second reached. Callers hold step_mutex_.
  bool already_written(int kind, std::uint32_t timestamp);
  void take_position(std::uint32_t timestamp);
  // Whether a frame of these wall-clock seconds passes the end the page asked for.
  bool passes_end(std::uint32_t seconds);
  // The charge for the writer, its index as reserved and the channel's frames as charged.
  // Callers hold step_mutex_.
  std::size_t charge_bytes() const { return MemoryBudget::kWriterBytes + index_reserve_ + channel_charged_; }
  // Keeps the charge for the index at least kIndexHeadroom above `index_bytes`: false when
  // the page has no room for it. Callers hold step_mutex_.
  bool reserve_index(std::size_t index_bytes);
  // The writer's drops: the first is logged, the count when the download ends.
  void note_drop(int code);
  void log_drops();
  DownloadState state_locked() const;
  void call_waker();
  bool finished_locked();
  std::string log_prefix() const override;

  std::string id_;
  int source_;
  std::shared_ptr<Session> session_;
  EventSink& events_;
  std::string token_;
  std::string root_;
  std::string local_path_;
  std::uint64_t total_size_;
  Clock clock_;

  // step_mutex_
  MemoryBudget::Charge charge_;
  std::size_t index_reserve_ = 0;                              // the part of the charge for the writer's index
  std::size_t channel_charged_ = MemoryBudget::kChannelBytes;  // the part for the channel, as admitted
  std::optional<std::uint32_t> end_seconds_;
  bool before_end_seen_ = false;  // a frame at or before the end was taken
  bool past_end_ = false;         // a frame passed the end: the download ends with what it has
  SpaceProbe space_probe_;
  std::shared_ptr<DownloadFolders> folders_;
  std::unique_ptr<SpaceFloor> space_;
  DownloadWriter::Held held_;  // the writer's count after its last frame
  std::uint64_t drops_ = 0;    // frames the writer refused without a failure of the file
  bool memory_refused_ = false;  // a frame's growth was refused: the download fails
  bool started_ = false;
  bool stopped_ = false;  // stop() has run
  bool failed_ = false;  // the file could not be written (Status 4 was sent)
  WriterKind writer_kind_ = WriterKind::Media;
  std::unique_ptr<DownloadFiles> files_;
  std::unique_ptr<DownloadWriter> writer_;
  bool end_of_stream_ = false;
  int file_error_ = 0;  // set by on_frame when the file cannot be written
  std::optional<std::chrono::steady_clock::time_point> last_progress_;
  std::chrono::steady_clock::time_point pass_deadline_{};
  DownloadPace pace_ = DownloadPace::Idle;
  bool frames_in_step_ = false;  // the current channel step delivered a frame
  std::optional<std::uint32_t> first_video_ts_;
  std::int64_t position_ = 0;         // whole seconds of video reached
  std::uint64_t bytes_received_ = 0;  // every frame taken, heads included
  std::uint64_t picture_bytes_ = 0;   // bytes written into a picture file
  // Kinds 1 (video) and 2 (audio): the last timestamp written, and whether a repeated
  // request is still replaying frames up to it.
  std::optional<std::uint32_t> last_ts_[2];
  bool replaying_[2] = {false, false};

  // the link's answer lock
  std::int64_t request_position_ = 0;

  std::mutex finished_mutex_;
  bool finished_ = false;

  std::mutex waker_mutex_;
  std::function<void()> waker_;
  // The download's steps one at a time (take_turn, in_strand); a turn skipped for another
  // thread's step calls the waker.
  Strand strand_{[this] { call_waker(); }};
};

class Download_CloudFile : public Download {
 public:
  Download_CloudFile(std::shared_ptr<Session> session, EventSink& events, std::string root, std::string local_path,
                     std::uint64_t total_size, std::string file_id, std::string path);

 protected:
  int start_request() override;
  std::unique_ptr<PlatformRequest> storage_request(const TokenPair& pair) override;

 private:
  std::string file_id_;
  std::string path_;
  int length_ = -1;
};

class Download_DeviceFile : public Download {
 public:
  Download_DeviceFile(std::shared_ptr<Session> session, EventSink& events, std::string root, std::string local_path,
                      std::uint64_t total_size, std::string puid, std::string path);

 protected:
  int start_request() override;
  std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token) override;

 private:
  std::string puid_;
  std::string path_;
  int length_ = -1;
};

}  // namespace gw
