// One recorded file being saved to a local file: from the platform's cloud storage
// (Download_CloudFile) or from a device's storage (Download_DeviceFile). The platform pushes
// the file over a media channel as media frames; video and audio go into an MP4, AVI or WAV
// file through the recording writer, picture data into a JPEG or BMP file as it comes.
// Progress and outcome reach the page as DownlaodEvent texts on the session's WebSocket.
//
// Threads, as for plays: the session thread only records an answer (on_response); the
// download thread makes and runs the channel and writes the frames (check); the HTTP
// thread pauses, resumes and stops. Every request carries a generation, so an answer
// overtaken by a pause, a resume or a stop is dropped.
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
#include "download/download_path.h"
#include "download/download_writer.h"
#include "gwchannel/wbt_channel.h"
#include "session/request_kind.h"
#include "session/rsp_sink.h"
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

// What the last check of a download asks of the download thread's next pass.
enum class DownloadPace {
  Idle,        // nothing under way: the thread's usual 200 ms
  Connecting,  // an answer or a channel still connecting: soon
  Flowing,     // frames arrived: very soon, as more are on their way
  Waiting,     // the pass ran out of time with frames waiting: at once
};

// The Status of a DownlaodEvent text.
enum class DownloadStatus {
  Requesting = 1,  // a cloud download sends its request
  Progress = 2,    // frames arrive (at most once a second)
  Complete = 3,    // end of stream: the file is complete
  Failed = 4,      // platform error, unreadable answer, channel or file failure
};

class Download : public WBTChannelHandler, public VyCmdRspSink, public Logable {
 public:
  enum Source { kCloud = 0, kDevice = 1 };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A failed channel or request is asked for again this long after the last attempt.
  static constexpr std::chrono::seconds kRetryDelay{4};
  static constexpr std::chrono::seconds kProgressInterval{1};
  // One pass of the download thread writes frames for at most this long before it lets
  // the other downloads (and the page's pause or stop) have their turn.
  static constexpr std::chrono::milliseconds kPassBudget{50};
  // What an answer may carry: a relay port and a media token the channel can take.
  static constexpr std::size_t kMaxTokenLength = 63;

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
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Places the local path inside the root, chooses the writer by the extension, makes the
  // directories and the first temporary file, opens the writer and sends the first
  // request: 0, -1102 for a refused path or extension (nothing made), or the writer's code.
  virtual int start();
  // Ends the download: no request is sent or answered any more, the channel and the writer
  // are closed, and an unfinished download removes its temporary files. Idempotent.
  virtual int stop();
  // One step on the download thread: -1 once finished, failed or stopped, otherwise the
  // channel's result (0 fine).
  virtual int check();

  // HTTP thread. Pause drops the channel and asks nothing until resume; resume acts only
  // on a paused download and asks again from the position reached.
  int pause();
  int resume();

  // WBTChannelHandler, on the download thread inside check().
  void on_connected(WBTChannel& channel) override;
  void on_error(WBTChannel& channel, int code) override;
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;

  // VyCmdRspSink, on the session thread: reads the relay's IP, Port and Token and records
  // them for the download thread.
  int on_response(int error, PlatformRequest& request, int kind) override;

  DownloadState state();
  bool finished();
  std::uint64_t bytes_received();
  // Whole seconds reached in the file (video), or bytes written (picture file): where a
  // repeated request starts.
  std::int64_t position();
  // What the last check asks of the next pass: the download thread comes back sooner
  // while a channel connects or frames flow.
  DownloadPace pace();
  // Called (under the download's answer lock, so it must only signal) whenever an answer
  // waits for the download thread; the manager's wake.
  void set_waker(std::function<void()> waker);
  // The temporary file of the target, empty before start or once gone (tests).
  std::string temporary_path();

 protected:
  // Queues the platform request that leads to a channel: 0 or the session's refusal.
  // Callers hold answer_mutex_.
  virtual int start_request() = 0;
  // The channel to the relay; the device download first puts the session's fixed address
  // in place of the answered one.
  virtual std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token);

  // Opens the writer of the target's kind on its first temporary file: 0 or the code.
  virtual int open_writer(WriterKind kind, DownloadFiles& files, std::unique_ptr<DownloadWriter>& out) {
    return open_download_writer(kind, files, out);
  }

  void send_event(DownloadStatus status, int error);
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  WriterKind writer_kind() const { return writer_kind_; }

  // Queues `request` under the current generation with `stage`; refused once stopped.
  // Callers hold answer_mutex_.
  int queue_request(std::unique_ptr<PlatformRequest> request, int stage);
  bool current_generation(int kind) const { return request_generation_is(kind, generation_); }
  // The relay's answer for the download thread. Callers hold answer_mutex_.
  void record_answer(int error, const std::string& address, int port, const std::string& token);
  // A relay port and token the channel can take: 0, or -1102.
  static int check_relay(int port, const std::string& token);
  // The start of the next request (seconds, or bytes for a picture file), fixed when it
  // is sent. Callers hold answer_mutex_.
  std::int64_t request_position() const { return request_position_; }

  // Lock discipline (the plays' rules):
  // - step_mutex_ serialises the download's channel, writer and request state: check() on
  //   the download thread, pause, resume and stop on the HTTP thread. Channel callbacks run
  //   under it (inside check). Never held while the session's requests are cancelled.
  // - answer_mutex_ guards the generation, the stopped flag, the recorded answer and the
  //   request position. Taken inside step_mutex_ or alone (session thread, inside the
  //   session's in-flight lock); requests are queued under it so that stop() never misses one.
  // - finished_mutex_ guards the finished flag only; a leaf.
  std::mutex step_mutex_;
  std::mutex answer_mutex_;

 private:
  // Sends the kind's request under a new generation from the position reached: Requested,
  // or Waiting when refused. Callers hold step_mutex_.
  void restart_request();
  // Drops the channel and any outstanding answer under a new generation. Callers hold step_mutex_.
  void drop_channel();
  // Makes the channel from a recorded answer, or reports its failure; false without one.
  // Callers hold step_mutex_.
  bool take_answer();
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
  // Whether a frame of `type` with `body` bytes after its head is media of the file's kind.
  bool is_media(int type, std::size_t body) const;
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
  DownloadState state_ = DownloadState::Idle;
  WriterKind writer_kind_ = WriterKind::Media;
  std::unique_ptr<DownloadFiles> files_;
  std::unique_ptr<DownloadWriter> writer_;
  std::unique_ptr<WBTChannel> channel_;
  bool attempted_ = false;  // a request went out: the next one waits the retry delay
  std::chrono::steady_clock::time_point last_attempt_{};
  bool end_of_stream_ = false;
  int file_error_ = 0;  // set by on_frame when the file cannot be written
  std::optional<std::chrono::steady_clock::time_point> last_progress_;
  std::chrono::steady_clock::time_point pass_deadline_{};
  DownloadPace pace_ = DownloadPace::Idle;
  bool channel_streaming_ = false;  // the channel has delivered a frame
  bool frames_in_step_ = false;     // the current channel step delivered a frame
  std::optional<std::uint32_t> first_video_ts_;
  std::int64_t position_ = 0;         // whole seconds of video reached
  std::uint64_t bytes_received_ = 0;  // every frame taken, heads included
  std::uint64_t picture_bytes_ = 0;   // bytes written into a picture file
  bool media_written_ = false;        // the writer took a frame of the file's kind
  // Kinds 1 (video) and 2 (audio): the last timestamp written, and whether a repeated
  // request is still replaying frames up to it.
  std::optional<std::uint32_t> last_ts_[2];
  bool replaying_[2] = {false, false};

  // answer_mutex_
  std::uint32_t generation_ = 0;
  bool stopped_ = false;
  std::int64_t request_position_ = 0;
  std::function<void()> waker_;
  struct Answer {
    bool ready = false;
    int error = 0;
    std::string address;
    int port = 0;
    std::string token;  // never logged
  } answer_;

  std::mutex finished_mutex_;
  bool finished_ = false;
};

class Download_CloudFile : public Download {
 public:
  Download_CloudFile(std::shared_ptr<Session> session, EventSink& events, std::string root, std::string local_path,
                     std::uint64_t total_size, std::string file_id, std::string path);

  int on_response(int error, PlatformRequest& request, int kind) override;

 protected:
  int start_request() override;

 private:
  std::string file_id_;
  std::string path_;
  int length_ = -1;
  // answer_mutex_: the relay of the current request and its first token.
  std::string relay_address_;
  int relay_port_ = 0;
  std::string relay_token_;  // never logged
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
