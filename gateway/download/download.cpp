#include "download/download.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "api/codes.h"
#include "core/ids.h"
#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "media/audio_frame.h"
#include "media/media_frame_head.h"
#include "media/video_frame.h"

namespace gw {

namespace {

// Frame kinds of the written-timestamp bookkeeping.
constexpr int kVideo = 0;
constexpr int kAudio = 1;

}  // namespace

Download::Download(std::shared_ptr<Session> session, EventSink& events, int source, std::string root,
                   std::string local_path, std::uint64_t total_size)
    : link_(*this, *this, session),
      id_(make_id()),
      source_(source),
      session_(std::move(session)),
      events_(events),
      root_(std::move(root)),
      local_path_(std::move(local_path)),
      total_size_(total_size),
      clock_(std::chrono::steady_clock::now) {
  if (session_) token_ = session_->id();
  log_debug("Download::Download().. ");
}

Download::~Download() {
  log_debug("Download::~Download(). ");
  link_.close();
  link_.drop();
  // The writer closes its file before the temporary files go (member order).
  writer_.reset();
  files_.reset();
}

std::string Download::log_prefix() const { return object_prefix("download", this, id_); }

// --- events ----------------------------------------------------------------------------

void Download::send_event(DownloadStatus status, int error) {
  int progress = 0;
  if (status == DownloadStatus::Complete) {
    progress = 100;
  } else if (total_size_ > 0) {
    const double p = static_cast<double>(bytes_received_) * 100.0 / static_cast<double>(total_size_);
    progress = static_cast<int>(std::clamp(p, 0.0, 100.0));
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "<M Type=\"DownlaodEvent\" DownloadID=\"%s\" Status=\"%d\" Error=\"%d\" Progress=\"%d\"></M>",
                id_.c_str(), static_cast<int>(status), error, progress);
  events_.send_ws_text(token_, text);
}

// --- start and stop --------------------------------------------------------------------

int Download::start() {
  std::lock_guard<std::mutex> step(step_mutex_);
  if (started_) return -1;
  DownloadTarget target;
  if (const int rc = resolve_download_target(root_, local_path_, target); rc != 0) {
    log_error("Download::start refused local path! ret=%d, local_path=%s", rc, local_path_.c_str());
    return rc;
  }
  const std::optional<WriterKind> kind = gw::writer_kind(target.name);
  if (!kind) {
    log_error("Download::start unknown extension! ret=%d, local_path=%s", kErrParam, local_path_.c_str());
    return kErrParam;
  }
  writer_kind_ = *kind;
  if (!folders_) folders_ = std::make_shared<DownloadFolders>();
  DownloadFolders::Claim folders;
  if (const int rc = folders_->make(target, folders); rc != 0) {
    log_error("Download::start directory refused! ret=%d, local_path=%s", rc, local_path_.c_str());
    return rc;
  }
  // The folders made for the target go again with the files when they leave nothing.
  auto files = std::make_unique<DownloadFiles>(target, std::move(folders));
  // The files themselves are made at the first frame that goes into them; what would stop
  // them is refused now.
  int rc = files->check();
  if (rc == 0) rc = open_writer(writer_kind_, *files, writer_);
  if (rc != 0) {
    if (writer_kind_ == WriterKind::Picture) {
      log_error("Download::start fopen failed! ret=%d, local_path=%s", rc, local_path_.c_str());
    } else {
      log_error("Download::start Dremon_Open failed! ret=%d, local_path=%s", rc, local_path_.c_str());
    }
    return rc;
  }
  files_ = std::move(files);
  space_ =
      std::make_unique<SpaceFloor>(files_->dir(), space_probe_, [files = files_.get()] { return files->on_disk(); });
  if (writer_kind_ == WriterKind::Picture) {
    log_debug("Download::start fopen ok.local_path=%s", local_path_.c_str());
  } else {
    log_debug("Download::start Dremon_Open ok.local_path=%s", local_path_.c_str());
  }
  started_ = true;
  restart_request();
  return 0;
}

int Download::stop() {
  // Outside the step lock: the session waits for a delivery in progress. Done already when
  // the manager ended the requests before leaving the rest to the strand.
  link_.close();
  std::lock_guard<std::mutex> step(step_mutex_);
  if (stopped_) return 0;
  stopped_ = true;
  link_.drop();
  // A finished download's files are in place already; any other leaves no file behind.
  if (!finished_locked()) abandon();
  charge_.reset();
  log_drops();
  log_debug("Download::stop.. state=%d", static_cast<int>(state_locked()));
  return 0;
}

void Download::evict() {
  // One that completed or failed already has told its page.
  const DownloadState was = state();
  log_error("Download::evict.. the gateway is full: the download ends to make room for another page");
  stop();
  if (was != DownloadState::Finished && was != DownloadState::Failed) send_event(DownloadStatus::Failed, -1);
}

void Download::hold_charge(MemoryBudget::Charge charge) {
  std::lock_guard<std::mutex> step(step_mutex_);
  charge_ = std::move(charge);
}

void Download::set_end_time(std::int64_t end_utc) {
  std::lock_guard<std::mutex> step(step_mutex_);
  // The heads carry the low 32 bits of the seconds: compared the same way.
  end_seconds_ = static_cast<std::uint32_t>(end_utc);
}

bool Download::reserve_index(std::size_t index_bytes) {
  // Only a recording's writer keeps an index.
  if (writer_kind_ != WriterKind::Media || index_bytes + kIndexHeadroom <= index_reserve_) return true;
  index_reserve_ = index_bytes + kIndexStep;
  if (!charge_ || charge_.grow_to(charge_bytes())) {
    log_debug("Download::on_frame.. the writer's index is charged: %zu bytes", index_reserve_);
    return true;
  }
  log_error("Download::on_frame.. the writer's index passes the requester's memory share: %zu bytes", index_bytes);
  return false;
}

void Download::note_drop(int code) {
  // Once per download: a relay can make the writer refuse every frame it sends.
  if (drops_++ == 0)
    log_error("Dremon_PumpVideoFrame failed! ret=%d (the writer drops frames; counted until the end)", code);
}

void Download::log_drops() {
  if (drops_ > 0) log_info("Download.. the writer dropped %llu frames", static_cast<unsigned long long>(drops_));
  drops_ = 0;
}

void Download::abandon() {
  if (writer_) {
    writer_->close();
    writer_.reset();
  }
  if (files_) {
    files_->discard();
    files_->release_folders();
  }
}

// --- requests and channel ----------------------------------------------------------------

void Download::restart_request() {
  link_.restart([this] {
    // A picture file goes on from the bytes it holds; a recording from the whole second
    // reached, whose frames already written are skipped as they come again.
    request_position_ = writer_kind_ == WriterKind::Picture ? static_cast<std::int64_t>(picture_bytes_) : position_;
  });
  replaying_[kVideo] = replaying_[kAudio] = true;
}

std::unique_ptr<WBTChannel> Download::make_channel(const std::string& address, int port, const std::string& token) {
  return std::make_unique<WBTChannel>(address, port, token);
}

void Download::on_link_failed(int code, bool opening) {
  if (!opening) log_error("Download::on_response failed! ret=%d", code);
  send_event(DownloadStatus::Failed, code);
}

int Download::check() {
  std::lock_guard<std::mutex> step(step_mutex_);
  pace_ = DownloadPace::Idle;
  if (!started_ || link_.closed() || link_.state() == LinkState::Ended) return -1;
  // An answer is this pass's work: a failure waits for the next pass to be retried.
  if (!link_.channel() && link_.take_answer() == MediaLink::Taken::Failed) return 0;
  if (WBTChannel* channel = link_.channel()) {
    pass_deadline_ = now() + kPassBudget;
    end_of_stream_ = false;
    // A step that took frames is followed by another at once while the pass has time: a
    // relay sending as fast as it can has more on the way already.
    int ret = 0;
    do {
      frames_in_step_ = false;
      ret = channel->run();
    } while (ret == 0 && frames_in_step_ && pace_ != DownloadPace::Waiting && file_error_ == 0 && !past_end_);
    if (file_error_ != 0) {
      fail(file_error_);
      return file_error_;
    }
    if (memory_refused_) {
      log_error("Download::check.. out of the requester's memory share");
      fail(kErrNoMemory);
      return kErrNoMemory;
    }
    if (past_end_) {
      // The frames have passed the end the page asked for: the download is complete with
      // what it has, whatever the relay would still send.
      log_info("Download::check.. the frames passed the end time");
      pace_ = DownloadPace::Idle;
      link_.channel_ended();
      complete();
      return 3;
    }
    if (ret != 0) {
      pace_ = DownloadPace::Idle;  // nothing more comes on this channel
      link_.channel_ended();
      if (end_of_stream_) complete();
    }
    return ret;
  }
  if (link_.retry_due()) restart_request();
  return 0;
}

Wait Download::next_wait() {
  std::lock_guard<std::mutex> step(step_mutex_);
  // Frames left in the channel by the pass budget: the next pass follows at once.
  if (pace_ == DownloadPace::Waiting && link_.channel()) return Wait::now();
  return link_.next_wait();
}

void Download::complete() {
  const bool media = writer_ && writer_->holds_media();
  int rc = writer_ ? writer_->close() : 0;
  writer_.reset();
  // A recording that never took a media frame or never reached its first key frame, or a
  // picture without a byte, is no file, whatever headers the writer put down: the target
  // stays as it was.
  if (rc == 0 && (!media || (files_ && files_->first_size() == 0))) rc = -1;
  if (rc == 0 && files_) rc = files_->commit();
  link_.set_state(LinkState::Ended);
  if (rc != 0) {
    log_error("Download::complete file not finished! ret=%d, local_path=%s", rc, local_path_.c_str());
    if (files_) {
      files_->discard();
      files_->release_folders();
    }
    log_drops();
    failed_ = true;
    send_event(DownloadStatus::Failed, rc);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(finished_mutex_);
    finished_ = true;
  }
  log_info("Download::complete.. local_path=%s, bytes=%llu", local_path_.c_str(),
           static_cast<unsigned long long>(bytes_received_));
  log_drops();
  send_event(DownloadStatus::Complete, 0);
}

void Download::fail(int code) {
  link_.park(LinkState::Ended);
  abandon();
  failed_ = true;
  log_error("Download::fail the file cannot be written! ret=%d, local_path=%s", code, local_path_.c_str());
  log_drops();
  send_event(DownloadStatus::Failed, code);
}

// --- steering ----------------------------------------------------------------------------

int Download::pause() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (!started_ || link_.state() == LinkState::Ended) return;
    link_.park(LinkState::Paused);
  });
  return 0;
}

int Download::resume() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (link_.state() != LinkState::Paused) return;
    restart_request();
  });
  return 0;
}

bool Download::take_turn() {
  return strand_.take_turn([this] { check(); });
}

// --- channel callbacks (download thread, inside check) --------------------------------------

void Download::on_connected(WBTChannel&) {}

bool Download::admit_frame(WBTChannel&, std::size_t length) {
  channel_charged_ = std::max(channel_charged_, MemoryBudget::channel_bytes(length));
  if (!charge_ || charge_.grow_to(charge_bytes())) return true;
  memory_refused_ = true;
  return false;
}

void Download::on_error(WBTChannel&, int code) {
  if (memory_refused_) return;  // check() fails the download
  if (code == 3) {
    end_of_stream_ = true;
    return;
  }
  send_event(DownloadStatus::Failed, code);
}

bool Download::already_written(int kind, std::uint32_t timestamp) {
  if (replaying_[kind] && last_ts_[kind] && timestamp <= *last_ts_[kind]) return true;
  replaying_[kind] = false;
  return false;
}

void Download::take_position(std::uint32_t timestamp) {
  if (!first_video_ts_) first_video_ts_ = timestamp;
  // A timestamp before the first one says nothing about the position.
  const std::int64_t reached = static_cast<std::int64_t>(timestamp) - static_cast<std::int64_t>(*first_video_ts_);
  if (reached >= 0) position_ = std::max(position_, reached / 1000);
}

bool Download::passes_end(std::uint32_t seconds) {
  if (!end_seconds_) return false;
  if (static_cast<std::int32_t>(seconds - *end_seconds_) <= 0) {
    before_end_seen_ = true;
    return false;
  }
  return before_end_seen_;
}

int Download::on_frame(WBTChannel&, int type, const std::uint8_t* data, int length, bool) {
  // The file has failed: the download ends after this pass and takes nothing more.
  if (file_error_ != 0) return 1;
  // This pass has had its time: the frame waits in the channel for the next one.
  if (now() >= pass_deadline_) {
    pace_ = DownloadPace::Waiting;
    return 1;
  }
  pace_ = DownloadPace::Flowing;
  frames_in_step_ = true;
  if (!data || length <= 0) return 0;
  const std::size_t size = static_cast<std::size_t>(length);
  // Frames shorter than their heads are dropped before any field is read.
  std::size_t head = 0;
  int kind = -1;
  if (type == WBT_FRAME_VIDEO) {
    head = media::kVideoHeadTotal;
    kind = kVideo;
  } else if (type == WBT_FRAME_AUDIO) {
    head = media::kAudioBodyOffset;
    kind = kAudio;
  } else if (type == WBT_FRAME_PICTURE) {
    head = media::kMediaFrameHeadSize;
  }
  if (size < head) return 0;
  std::uint32_t timestamp = 0;
  if (kind >= 0) {
    const media::MediaFrameHead h = *media::read_media_frame_head({data, size});
    timestamp = h.timestamp;
    if (passes_end(h.seconds)) {
      past_end_ = true;
      return 1;
    }
    if (already_written(kind, timestamp)) return 0;
    if (kind == kVideo) take_position(timestamp);
  }

  bytes_received_ += size;
  const auto t = now();
  if (!last_progress_ || t - *last_progress_ >= kProgressInterval) {
    last_progress_ = t;
    send_event(DownloadStatus::Progress, 0);
  }
  if (!writer_) return 0;
  // The file system keeps its floor of free space and the page's share holds the index,
  // whatever the relay sends; either refused, the download ends and leaves no file.
  if (space_ && !space_->allows(held_.file_bytes + size, t)) {
    log_error("Download::on_frame.. the file system would drop under its floor of free space: %llu bytes written",
              static_cast<unsigned long long>(held_.file_bytes));
    file_error_ = kErrNoSpace;
    return 1;
  }
  if (!reserve_index(held_.index_bytes)) {
    file_error_ = kErrNoMemory;
    return 1;
  }

  DownloadWriter::Result r;
  if (type == WBT_FRAME_VIDEO) {
    r = writer_->video(data, length);
  } else if (type == WBT_FRAME_AUDIO) {
    r = writer_->audio(data, length);
  } else if (type == WBT_FRAME_PICTURE) {
    r = writer_->picture(data, length);
    if (r.code == 0 && writer_kind_ == WriterKind::Picture) picture_bytes_ += size - head;
  } else {
    return 0;
  }
  if (kind >= 0) last_ts_[kind] = timestamp;
  held_ = writer_->held();
  if (r.file_failed) {
    file_error_ = r.code != 0 ? r.code : -1;
  } else if (!reserve_index(held_.index_bytes)) {
    file_error_ = kErrNoMemory;
  } else if (r.code < 0) {
    note_drop(r.code);
  }
  return 0;
}

// --- reads -------------------------------------------------------------------------------

DownloadState Download::state() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return state_locked();
}

DownloadState Download::state_locked() const {
  if (!started_) return DownloadState::Idle;
  switch (link_.state()) {
    case LinkState::Idle:
    case LinkState::Requested:
      return DownloadState::Requested;
    case LinkState::Waiting:
      return DownloadState::Waiting;
    case LinkState::Channel:
      return DownloadState::Channel;
    case LinkState::Paused:
      return DownloadState::Paused;
    case LinkState::Ended:
      break;
  }
  return failed_ ? DownloadState::Failed : DownloadState::Finished;
}

bool Download::finished() { return finished_locked(); }

bool Download::finished_locked() {
  std::lock_guard<std::mutex> lock(finished_mutex_);
  return finished_;
}

std::uint64_t Download::bytes_received() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return bytes_received_;
}

std::int64_t Download::position() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return writer_kind_ == WriterKind::Picture ? static_cast<std::int64_t>(picture_bytes_) : position_;
}

DownloadPace Download::pace() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return pace_;
}

void Download::set_waker(std::function<void()> waker) {
  {
    std::lock_guard<std::mutex> lock(waker_mutex_);
    waker_ = waker;
  }
  link_.set_wake(std::move(waker));
}

void Download::call_waker() {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(waker_mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

std::string Download::temporary_path() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return files_ ? files_->first_temporary() : std::string();
}

// --- Download_CloudFile ------------------------------------------------------------------

Download_CloudFile::Download_CloudFile(std::shared_ptr<Session> session, EventSink& events, std::string root,
                                       std::string local_path, std::uint64_t total_size, std::string file_id,
                                       std::string path)
    : Download(std::move(session), events, kCloud, std::move(root), std::move(local_path), total_size),
      file_id_(std::move(file_id)),
      path_(std::move(path)) {
  link_.set_two_stage();
}

int Download_CloudFile::start_request() {
  send_event(DownloadStatus::Requesting, 0);
  const RequestOrigin origin = link_.origin();
  return queue_request(make_request_token_pair(origin), 1);
}

std::unique_ptr<PlatformRequest> Download_CloudFile::storage_request(const TokenPair& pair) {
  const RequestOrigin origin = link_.origin();
  const std::int64_t from = request_position();
  if (writer_kind() == WriterKind::Picture) {
    return make_css_download_file(origin, file_id_, path_, pair.ip, pair.token2,
                                  static_cast<int>(std::min<std::int64_t>(from, INT_MAX)), length_, pair.port);
  }
  return make_css_vod_file(origin, path_, file_id_,
                           static_cast<std::uint32_t>(std::min<std::int64_t>(from, UINT32_MAX)), 1000, pair.ip,
                           pair.token2, pair.port);
}

// --- Download_DeviceFile -----------------------------------------------------------------

Download_DeviceFile::Download_DeviceFile(std::shared_ptr<Session> session, EventSink& events, std::string root,
                                         std::string local_path, std::uint64_t total_size, std::string puid,
                                         std::string path)
    : Download(std::move(session), events, kDevice, std::move(root), std::move(local_path), total_size),
      puid_(std::move(puid)),
      path_(std::move(path)) {}

int Download_DeviceFile::start_request() {
  const RequestOrigin origin = link_.origin();
  const std::string from = std::to_string(request_position());
  // Built whole: assigning a short literal to a map entry draws a false -Wrestrict from
  // GCC 12 at -O2.
  if (writer_kind() == WriterKind::Picture) {
    const NameValueMap params = {{"Length", std::to_string(length_)}, {"Name", path_}, {"Offset", from}};
    return queue_request(make_open_channel(origin, puid_, "C_SG_DownLoadFile_PushMode", params), 1);
  }
  return queue_request(make_device_file_push(origin, puid_, path_, 1000, request_position()), 1);
}

std::unique_ptr<WBTChannel> Download_DeviceFile::make_channel(const std::string& address, int port,
                                                              const std::string& token) {
  const std::string target = link_.reachable(address);
  if (target != address) log_debug("fix address %s->%s", address.c_str(), target.c_str());
  return Download::make_channel(target, port, token);
}

}  // namespace gw
