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
    : id_(make_id()),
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
  if (session_) session_->cancel_requests(this);
  if (channel_) channel_->close();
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
  if (state_ != DownloadState::Idle) return -1;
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
  if (const int rc = make_target_dirs(target); rc != 0) {
    log_error("Download::start directory refused! ret=%d, local_path=%s", rc, local_path_.c_str());
    return rc;
  }
  auto files = std::make_unique<DownloadFiles>(target.dir, target.name);
  if (const int rc = open_writer(writer_kind_, *files, writer_); rc != 0) {
    if (writer_kind_ == WriterKind::Picture) {
      log_error("Download::start fopen failed! ret=%d, local_path=%s", rc, local_path_.c_str());
    } else {
      log_error("Download::start Dremon_Open failed! ret=%d, local_path=%s", rc, local_path_.c_str());
    }
    return rc;
  }
  files_ = std::move(files);
  if (writer_kind_ == WriterKind::Picture) {
    log_debug("Download::start fopen ok.local_path=%s", local_path_.c_str());
  } else {
    log_debug("Download::start Dremon_Open ok.local_path=%s", local_path_.c_str());
  }
  restart_request();
  return 0;
}

int Download::stop() {
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (stopped_) return 0;
    stopped_ = true;
    ++generation_;
    answer_ = Answer{};
    waker_ = nullptr;  // the manager may be gone once the download is out of its map
  }
  // Outside every lock of the download: the session waits here for a delivery in
  // progress, and that delivery takes answer_mutex_.
  if (session_) session_->cancel_requests(this);
  std::lock_guard<std::mutex> step(step_mutex_);
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
  // A finished download's files are in place already; any other leaves no file behind.
  if (state_ != DownloadState::Finished) abandon();
  log_debug("Download::stop.. state=%d", static_cast<int>(state_));
  return 0;
}

void Download::abandon() {
  if (writer_) {
    writer_->close();
    writer_.reset();
  }
  if (files_) files_->discard();
}

// --- requests and channel ----------------------------------------------------------------

int Download::queue_request(std::unique_ptr<PlatformRequest> request, int stage) {
  if (stopped_ || !session_) return -1;
  return session_->send_request(std::move(request), this, make_request_kind(generation_, stage));
}

void Download::restart_request() {
  int ret;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    ++generation_;
    answer_ = Answer{};
    if (stopped_) return;
    // A picture file goes on from the bytes it holds; a recording from the whole second
    // reached, whose frames already written are skipped as they come again.
    request_position_ = writer_kind_ == WriterKind::Picture ? static_cast<std::int64_t>(picture_bytes_) : position_;
    ret = start_request();
  }
  replaying_[kVideo] = replaying_[kAudio] = true;
  state_ = ret == 0 ? DownloadState::Requested : DownloadState::Waiting;
}

void Download::drop_channel() {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
  std::lock_guard<std::mutex> lock(answer_mutex_);
  ++generation_;
  answer_ = Answer{};
}

void Download::record_answer(int error, const std::string& address, int port, const std::string& token) {
  answer_.ready = true;
  answer_.error = error;
  answer_.address = address;
  answer_.port = port;
  answer_.token = token;
  if (waker_) waker_();
}

int Download::check_relay(int port, const std::string& token) {
  if (port < 1 || port > 65535 || token.size() > kMaxTokenLength) return kErrParam;
  return 0;
}

int Download::on_response(int error, PlatformRequest& request, int kind) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  if (stopped_ || !current_generation(kind)) return 0;
  StreamAddress relay;
  if (error == 0) error = read_stream_address(request.response, relay);
  if (error == 0) error = check_relay(relay.port, relay.token);
  record_answer(error, relay.ip, relay.port, relay.token);
  return 0;
}

std::unique_ptr<WBTChannel> Download::make_channel(const std::string& address, int port, const std::string& token) {
  return std::make_unique<WBTChannel>(address, port, token);
}

bool Download::take_answer() {
  Answer a;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (!answer_.ready) return false;
    a = std::move(answer_);
    answer_ = Answer{};
  }
  if (a.error != 0) {
    log_error("Download::on_response failed! ret=%d", a.error);
    send_event(DownloadStatus::Failed, a.error);
    state_ = DownloadState::Waiting;
    return true;
  }
  std::unique_ptr<WBTChannel> channel = make_channel(a.address, a.port, a.token);
  channel->add_handler(this);
  if (const int ret = channel->open(); ret != 0) {
    send_event(DownloadStatus::Failed, ret);
    channel->close();
    state_ = DownloadState::Waiting;
    return true;
  }
  channel_ = std::move(channel);
  channel_streaming_ = false;
  state_ = DownloadState::Channel;
  return true;
}

int Download::check() {
  std::lock_guard<std::mutex> step(step_mutex_);
  pace_ = DownloadPace::Idle;
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    if (stopped_) return -1;
  }
  if (state_ == DownloadState::Idle || state_ == DownloadState::Finished || state_ == DownloadState::Failed) return -1;
  // An answer is this pass's work: a failure waits for the next pass to be retried.
  if (!channel_ && take_answer() && !channel_) return 0;
  if (channel_) {
    pass_deadline_ = now() + kPassBudget;
    end_of_stream_ = false;
    // A step that took frames is followed by another at once while the pass has time: a
    // relay sending as fast as it can has more on the way already.
    int ret = 0;
    do {
      frames_in_step_ = false;
      ret = channel_->run();
    } while (ret == 0 && frames_in_step_ && pace_ != DownloadPace::Waiting && file_error_ == 0);
    // Until its first frame a new channel is looked at again soon: connecting, or
    // connected with the stream on its way.
    if (pace_ == DownloadPace::Idle && !channel_streaming_) pace_ = DownloadPace::Connecting;
    if (file_error_ != 0) {
      fail(file_error_);
      return file_error_;
    }
    if (ret != 0) {
      channel_->close();
      channel_.reset();
      last_attempt_ = now();
      attempted_ = true;  // the next request waits the retry delay from now
      if (end_of_stream_) {
        complete();
      } else {
        state_ = DownloadState::Waiting;
      }
    }
    return ret;
  }
  if (state_ == DownloadState::Waiting && (!attempted_ || now() - last_attempt_ >= kRetryDelay)) {
    last_attempt_ = now();
    attempted_ = true;
    restart_request();
  }
  return 0;
}

void Download::complete() {
  int rc = writer_ ? writer_->close() : 0;
  writer_.reset();
  // A recording that never took a media frame or never reached its first key frame, or a
  // picture without a byte, is no file, whatever headers the writer put down: the target
  // stays as it was.
  if (rc == 0 && (!media_written_ || (files_ && files_->first_size() == 0))) rc = -1;
  if (rc == 0 && files_) rc = files_->commit();
  if (rc != 0) {
    log_error("Download::complete file not finished! ret=%d, local_path=%s", rc, local_path_.c_str());
    if (files_) files_->discard();
    state_ = DownloadState::Failed;
    send_event(DownloadStatus::Failed, rc);
    return;
  }
  state_ = DownloadState::Finished;
  {
    std::lock_guard<std::mutex> lock(finished_mutex_);
    finished_ = true;
  }
  log_info("Download::complete.. local_path=%s, bytes=%llu", local_path_.c_str(),
           static_cast<unsigned long long>(bytes_received_));
  send_event(DownloadStatus::Complete, 0);
}

void Download::fail(int code) {
  if (channel_) {
    channel_->close();
    channel_.reset();
  }
  abandon();
  {
    std::lock_guard<std::mutex> lock(answer_mutex_);
    ++generation_;
    answer_ = Answer{};
  }
  state_ = DownloadState::Failed;
  log_error("Download::fail the file cannot be written! ret=%d, local_path=%s", code, local_path_.c_str());
  send_event(DownloadStatus::Failed, code);
}

// --- steering ----------------------------------------------------------------------------

int Download::pause() {
  std::lock_guard<std::mutex> step(step_mutex_);
  if (state_ == DownloadState::Idle || state_ == DownloadState::Finished || state_ == DownloadState::Failed) return 0;
  drop_channel();
  state_ = DownloadState::Paused;
  return 0;
}

int Download::resume() {
  std::lock_guard<std::mutex> step(step_mutex_);
  if (state_ != DownloadState::Paused) return 0;
  restart_request();
  return 0;
}

// --- channel callbacks (download thread, inside check) --------------------------------------

void Download::on_connected(WBTChannel&) {}

void Download::on_error(WBTChannel&, int code) {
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

bool Download::is_media(int type, std::size_t body) const {
  switch (writer_kind_) {
    case WriterKind::Media:
      return type == WBT_FRAME_VIDEO || type == WBT_FRAME_AUDIO;
    case WriterKind::Wav:  // a WAV file takes the sound of a recording only
      return type == WBT_FRAME_AUDIO;
    case WriterKind::Picture:
      return type == WBT_FRAME_PICTURE && body > 0;
  }
  return false;
}

void Download::take_position(std::uint32_t timestamp) {
  if (!first_video_ts_) first_video_ts_ = timestamp;
  // A timestamp before the first one says nothing about the position.
  const std::int64_t reached = static_cast<std::int64_t>(timestamp) - static_cast<std::int64_t>(*first_video_ts_);
  if (reached >= 0) position_ = std::max(position_, reached / 1000);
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
  channel_streaming_ = true;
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
    timestamp = media::read_media_frame_head({data, size})->timestamp;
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
  if (r.code >= 0 && !r.file_failed && is_media(type, size - head)) media_written_ = true;
  if (r.file_failed) {
    file_error_ = r.code != 0 ? r.code : -1;
  } else if (r.code < 0) {
    std::fputs("Dremon_PumpVideoFrame failed!\r\n", stdout);
  }
  return 0;
}

// --- reads -------------------------------------------------------------------------------

DownloadState Download::state() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return state_;
}

bool Download::finished() {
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
  std::lock_guard<std::mutex> lock(answer_mutex_);
  waker_ = std::move(waker);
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
      path_(std::move(path)) {}

int Download_CloudFile::start_request() {
  send_event(DownloadStatus::Requesting, 0);
  const RequestOrigin origin = session() ? session()->origin() : RequestOrigin{};
  return queue_request(make_request_token_pair(origin), 1);
}

int Download_CloudFile::on_response(int error, PlatformRequest& request, int kind) {
  std::lock_guard<std::mutex> lock(answer_mutex_);
  if (!current_generation(kind)) return 0;
  if (error == 0 && request_stage(kind) == 1) {
    TokenPair pair;
    error = read_token_pair(request.response, pair);
    if (error == 0) error = check_relay(pair.port, pair.token1);
    if (error == 0) error = check_relay(pair.port, pair.token2);
    if (error == 0) {
      relay_address_ = pair.ip;
      relay_port_ = pair.port;
      relay_token_ = pair.token1;
      // The storage service pushes the file to the relay with the second token.
      const RequestOrigin origin = session() ? session()->origin() : RequestOrigin{};
      const std::int64_t from = request_position();
      if (writer_kind() == WriterKind::Picture) {
        error = queue_request(
            make_css_download_file(origin, file_id_, path_, pair.ip, pair.token2,
                                   static_cast<int>(std::min<std::int64_t>(from, INT_MAX)), length_, pair.port),
            2);
      } else {
        error = queue_request(make_css_vod_file(origin, path_, file_id_,
                                                static_cast<std::uint32_t>(std::min<std::int64_t>(from, UINT32_MAX)),
                                                1000, pair.ip, pair.token2, pair.port),
                              2);
      }
      if (error == 0) return 0;
    }
  } else if (error == 0 && request_stage(kind) == 2) {
    PlatformResponse answer;
    error = parse_response(request.response, answer);
    if (error == 0) error = read_error(answer.first_res(), nullptr);
    if (error == 0) {
      record_answer(0, relay_address_, relay_port_, relay_token_);
      return 0;
    }
  }
  if (error == 0) error = -1;  // an answer of a stage this download never asked for
  record_answer(error, std::string(), 0, std::string());
  return 0;
}

// --- Download_DeviceFile -----------------------------------------------------------------

Download_DeviceFile::Download_DeviceFile(std::shared_ptr<Session> session, EventSink& events, std::string root,
                                         std::string local_path, std::uint64_t total_size, std::string puid,
                                         std::string path)
    : Download(std::move(session), events, kDevice, std::move(root), std::move(local_path), total_size),
      puid_(std::move(puid)),
      path_(std::move(path)) {}

int Download_DeviceFile::start_request() {
  const RequestOrigin origin = session() ? session()->origin() : RequestOrigin{};
  const std::string from = std::to_string(request_position());
  // Built whole: assigning a short literal to a map entry draws a false -Wrestrict from
  // GCC 12 at -O2.
  if (writer_kind() == WriterKind::Picture) {
    const NameValueMap params = {{"Length", std::to_string(length_)}, {"Name", path_}, {"Offset", from}};
    return queue_request(make_open_channel(origin, puid_, "C_SG_DownLoadFile_PushMode", params), 1);
  }
  const NameValueMap params = {
      {"Direction", std::string(1, '1')}, {"Name", path_}, {"Speed", std::to_string(1000)}, {"StartTime", from}};
  return queue_request(make_open_channel(origin, puid_, "C_SG_VODFile_PushMode", params), 1);
}

std::unique_ptr<WBTChannel> Download_DeviceFile::make_channel(const std::string& address, int port,
                                                              const std::string& token) {
  std::string target = address;
  if (session() && session()->login().fixed_address) {
    target = session()->login().address;
    log_debug("fix address %s->%s", address.c_str(), target.c_str());
  }
  return Download::make_channel(target, port, token);
}

}  // namespace gw
