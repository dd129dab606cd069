#include "play/play_video.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "gwi420/i420_planes.h"
#include "gwi420/yuv_frame_header.h"
#include "media/media_frame_head.h"
#include "media/video_frame.h"
#include "video_decoder/sequence_sets.h"

namespace gw {

// --- Play_Video --------------------------------------------------------------------------

Play_Video::Play_Video(std::shared_ptr<Session> session, int kind, EventSink& events, bool h265)
    : Play(std::move(session), kind, events), h265_(h265) {}

int Play_Video::open() {
  {
    std::lock_guard<std::mutex> step(step_mutex_);
    const int ret = speaker_.open(audio());
    if (ret != 0) log_error("Play_Video::open.. Tulvar_Open failed! ret=%d", ret);
  }
  if (h265_) {
    int ret;
    {
      std::lock_guard<std::mutex> step(step_mutex_);
      ret = WBT2YUVImpl::open(bridge_);
      if (ret == 0) bridge_->set_planes_callback(&Play_Video::on_yuv_planes, this);
    }
    if (ret != 0) {
      log_error("Play_Video::open.. WBT2YUVImpl::open failed! ret=%d", ret);
      close();
      return ret;
    }
  } else {
    muxer_ = FlvMuxer::create();
  }
  return Play::open();
}

int Play_Video::close() {
  std::unique_ptr<WBT2YUVImpl> bridge;
  {
    // Waits for a pump in progress on the play thread; later frames find no bridge.
    std::lock_guard<std::mutex> step(step_mutex_);
    bridge = std::move(bridge_);
  }
  // Closed outside the step lock: closing waits for a picture being delivered, and
  // delivering takes only the pool and queue locks.
  if (bridge) bridge->close();
  bridge.reset();
  {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    decoder_charge_.reset();
  }
  Play::close();
  Speaker speaker;
  {
    // Waits for a pump in progress; the closed play pumps nothing more.
    std::lock_guard<std::mutex> step(step_mutex_);
    speaker = std::move(speaker_);
  }
  if (speaker.is_open()) {
    log_debug("Play_Video::close.. Tulvar_Close");
    speaker.close();
  }
  return 0;
}

int Play_Video::admit_work() {
  if (!h265_) return 0;
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  MemoryBudget::Charge charge(account(), 0);
  if (!charge.admit_to(MemoryBudget::kDecoderBytes)) return -1;
  decoder_charge_ = std::move(charge);
  return 0;
}

void Play_Video::release_work() {
  // Under the step lock: closing waits for a picture being delivered, which takes only the
  // leaves of the plays.
  if (bridge_) bridge_->close();
  bridge_.reset();
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  decoder_charge_.reset();
}

bool Play_Video::charge_decoder(int width, int height, int dpb_pictures) {
  if (width <= 0 || height <= 0) return true;
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (!decoder_charge_) return true;  // no account, or already let go
  dpb_pictures_ = std::max(dpb_pictures_, dpb_pictures);
  if (decoder_charge_.grow_to(
          MemoryBudget::decoder_bytes(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                      static_cast<std::size_t>(vdec::decoder_pictures(dpb_pictures_)))))
    return true;
  refuse_memory();
  return false;
}

bool Play_Video::charge_frame(const std::uint8_t* data, int length) {
  media::VideoFrame frame;
  if (media::read_video_frame({data, length > 0 ? static_cast<std::size_t>(length) : 0}, frame) != 0) return true;
  // The decoder reads the same parameter sets before it decodes the frame: the pictures it
  // may then keep are paid for first. Sets it refuses (unreadable, or beyond the head's
  // size), and another codec, announce nothing it will keep.
  vdec::SequenceFormat announced;
  const bool h265 = media::is_h265_codec(frame.video.codec);
  if (!(h265 || media::is_h264_codec(frame.video.codec)) ||
      !vdec::sequences_within(h265, frame.picture, frame.video.width, frame.video.height, announced))
    announced.dpb_pictures = 0;
  return charge_decoder(frame.video.width, frame.video.height, announced.dpb_pictures);
}

template <class Fill>
void Play_Video::queue_picture(int width, int height, int length, Fill fill) {
  if (length <= 0 || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) return;
  const std::size_t need = static_cast<std::size_t>(length) + YuvFrameHeader::kSize;
  // Every decoded picture is this large: the pool keeps buffers of its size.
  keep_buffers_of(need);
  // An empty pool makes the buffer at its size at once, not a default one first.
  std::unique_ptr<PlayBuffer> buf = get_free_buffer(need);
  if (buf->data.size() < need) buf->data = std::vector<std::uint8_t>(need);
  YuvFrameHeader head;
  head.width = static_cast<std::uint16_t>(width);
  head.height = static_cast<std::uint16_t>(height);
  head.length = static_cast<std::uint32_t>(length);
  write_yuv_frame_header(buf->data.data(), head);
  fill(buf->data.data() + YuvFrameHeader::kSize);
  buf->length = need;
  buf->key = true;  // every picture stands alone
  push_playload_frame(std::move(buf));
}

void Play_Video::on_yuv_frame(void* user, int width, int height, const std::uint8_t* picture, int length) {
  auto* self = static_cast<Play_Video*>(user);
  if (!self || !picture || !self->charge_decoder(width, height)) return;
  self->queue_picture(width, height, length,
                      [&](std::uint8_t* out) { std::memcpy(out, picture, static_cast<std::size_t>(length)); });
}

void Play_Video::on_yuv_planes(void* user, int width, int height, const I420Planes& planes, int length) {
  auto* self = static_cast<Play_Video*>(user);
  if (!self || !planes.y || !planes.u || !planes.v || width <= 0 || height <= 0 ||
      static_cast<std::size_t>(length) != i420_size(width, height) || !self->charge_decoder(width, height))
    return;
  // Held, the decoder's planes themselves go to the page behind the head; otherwise they
  // are packed straight behind it, the buffer the page is sent being the picture's one copy.
  // Only planes whose rows follow each other are held (libavcodec's for widths that are a
  // multiple of 128, 720p and 1080p among them): padded rows would go out one piece per
  // row, and the HTTP kit's gathered writes (Asio's, 64 pieces at a time) cost more for a
  // picture of a thousand rows than packing it.
  const bool contiguous = planes.y_stride == width && planes.uv_stride == width / 2;
  if (HeldPicture held = contiguous ? planes.hold() : HeldPicture()) {
    self->queue_held(width, height, planes, std::move(held), length);
    return;
  }
  self->queue_picture(width, height, length, [&](std::uint8_t* out) { pack_i420(planes, width, height, out); });
}

void Play_Video::queue_held(int width, int height, const I420Planes& planes, HeldPicture held, int length) {
  if (width > 0xFFFF || height > 0xFFFF) return;
  std::unique_ptr<PlayBuffer> buf = get_head_buffer(YuvFrameHeader::kSize);
  YuvFrameHeader head;
  head.width = static_cast<std::uint16_t>(width);
  head.height = static_cast<std::uint16_t>(height);
  head.length = static_cast<std::uint32_t>(length);
  write_yuv_frame_header(buf->data.data(), head);
  buf->length = YuvFrameHeader::kSize;
  buf->held = std::move(held);
  buf->planes = planes;
  // The means of holding pointed into the library's call, which has ended by the send.
  buf->planes.hold_fn = nullptr;
  buf->planes.release_fn = nullptr;
  buf->planes.hold_source = nullptr;
  buf->width = width;
  buf->height = height;
  buf->held_bytes = static_cast<std::size_t>(length);
  buf->key = true;  // every picture stands alone
  // Counted against the budget and the live queue's limit like a packed picture: a
  // dropped one releases its hold.
  push_playload_frame(std::move(buf));
}

std::vector<std::uint8_t> Play_Video::stream_header() {
  return muxer_ ? muxer_->header_bytes() : std::vector<std::uint8_t>();
}

void Play_Video::mux_video(const std::uint8_t* data, int length) {
  if (!muxer_ || length <= 0) return;
  if (muxer_->write_frame(FlvMuxer::kVideoFrame, data, static_cast<std::size_t>(length)) != 0) return;
  // Everything the frame produced leaves the muxer now, in as many buffers as its
  // starting points need.
  for (;;) {
    std::unique_ptr<PlayBuffer> buf = get_free_buffer();
    FlvChunkInfo info;
    std::size_t n = buf->data.size();
    int ret = muxer_->read(buf->data.data(), n, &info);
    if (ret == -2) {
      // A picture beyond the pool's buffers (4K, or a high bitrate) gets a buffer of its
      // own size; once sent it goes back to the heap, not into the pool.
      return_buffer(std::move(buf));
      buf = std::make_unique<PlayBuffer>(n);
      ret = muxer_->read(buf->data.data(), n, &info);
    }
    if (ret != 0) {
      return_buffer(std::move(buf));
      return;
    }
    buf->length = n;
    buf->key = info.key_frame;
    buf->stream_start = info.stream_start;
    push_playload_frame(std::move(buf));
  }
}

int Play_Video::on_frame(WBTChannel&, int type, const std::uint8_t* data, int length, bool) {
  if (type == WBT_FRAME_VIDEO) {
    if (h265_) {
      // The pictures come back through on_yuv_frame. The decoder grows to the size and the
      // depth the frame's head and parameter sets announce: that is charged before the
      // frame reaches it (the picture's real size is charged again as it comes out).
      if (bridge_ && !charge_frame(data, length)) return 0;
      if (bridge_) bridge_->pump(data, length);
    } else {
      mux_video(data, length);
    }
  }
  // Audio goes to the speakers while the page has it switched on; picture data and GPS
  // are not played.
  if (type == WBT_FRAME_AUDIO && speaker_.is_open() && audio_enabled()) speaker_.pump(data, length);
  return 0;
}

// --- Play_RealTime -----------------------------------------------------------------------

Play_RealTime::Play_RealTime(std::shared_ptr<Session> session, EventSink& events, std::string puid, int video_index,
                             int stream_index, bool h265)
    : Play_Video(std::move(session), kLive, events, h265),
      puid_(std::move(puid)),
      video_index_(video_index),
      stream_index_(stream_index) {
  audio_enabled_ = false;
}

int Play_RealTime::start_request() {
  const RequestOrigin origin = link_.origin();
  return queue_request(make_start_stream(origin, puid_, res_type_, video_index_, stream_index_), 0);
}

// --- Play_Vod ----------------------------------------------------------------------------

Play_Vod::Play_Vod(std::shared_ptr<Session> session, EventSink& events)
    : Play_Video(std::move(session), kRecorded, events, false) {}

void Play_Vod::snapshot_request() {
  request_speed_ = speed_;
  request_position_ = position_;
}

int Play_Vod::on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) {
  // Pacing without sleeping: a frame not yet due stays in the channel, as does one the
  // page is not ready for (recorded files are never dropped).
  // Sound is not paced as pictures are: a recording's audio frames lie between its
  // pictures (which they follow in the channel), and giving each a picture's step would
  // slow the whole recording down.
  const bool sound = type == WBT_FRAME_AUDIO;
  const auto t = now();
  if (!sound && t < next_due_) return 1;
  if (ready_buffers() > kQueueLimit) return 1;
  // 40 / speed ms (none from speed 41 on); a speed below 1 paces as speed 1.
  if (!sound) {
    const auto interval = std::chrono::milliseconds(kFrameIntervalMs / std::max(speed_, 1));
    // A frame later than one interval restarts the cadence from now instead of bursting.
    if (next_due_ + interval < t) next_due_ = t;
    next_due_ += interval;
  }
  if (type == WBT_FRAME_VIDEO) {
    const std::optional<media::MediaFrameHead> head =
        media::read_media_frame_head({data, length > 0 ? static_cast<std::size_t>(length) : 0});
    if (head) {
      if (first_seconds_ == 0) first_seconds_ = head->seconds;
      const std::int64_t reached = static_cast<std::int64_t>(head->seconds) - static_cast<std::int64_t>(first_seconds_);
      if (reached > position_ && reached <= INT32_MAX) position_ = static_cast<int>(reached);
    }
  }
  return Play_Video::on_frame(channel, type, data, length, key);
}

void Play_Vod::restart(bool requeue) {
  link_.drop();
  if (requeue) requeue_all();
  // A new speed or position continues the stream after its end, with the same header:
  // the restart leaves the ended or paused state for Requested.
  next_due_ = {};
  link_.restart([this] { snapshot_request(); });
}

int Play_Vod::pause() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    link_.park(LinkState::Paused);
  });
  return 0;
}

int Play_Vod::resume() {
  in_strand([this] {
    std::lock_guard<std::mutex> step(step_mutex_);
    if (link_.state() == LinkState::Paused) restart(false);
  });
  return 0;
}

int Play_Vod::set_speed(int speed) {
  in_strand([this, speed] {
    std::lock_guard<std::mutex> step(step_mutex_);
    speed_ = speed;
    restart(true);
  });
  return 0;
}

int Play_Vod::set_offset(int seconds) {
  in_strand([this, seconds] {
    std::lock_guard<std::mutex> step(step_mutex_);
    position_ = seconds;
    restart(true);
  });
  return 0;
}

int Play_Vod::speed() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return speed_;
}

int Play_Vod::position() {
  std::lock_guard<std::mutex> step(step_mutex_);
  return position_;
}

bool Play_Vod::paused() { return state() == PlayState::Paused; }

// --- Play_Vod_CloudFile ------------------------------------------------------------------

Play_Vod_CloudFile::Play_Vod_CloudFile(std::shared_ptr<Session> session, EventSink& events, std::string file_id,
                                       std::string path)
    : Play_Vod(std::move(session), events), file_id_(std::move(file_id)), path_(std::move(path)) {
  link_.set_two_stage();
}

int Play_Vod_CloudFile::start_request() {
  send_event(PlayEvent::Requesting, 0);
  const RequestOrigin origin = link_.origin();
  return queue_request(make_request_token_pair(origin), 1);
}

std::unique_ptr<PlatformRequest> Play_Vod_CloudFile::storage_request(const TokenPair& pair) {
  const RequestOrigin origin = link_.origin();
  return make_css_vod_file(origin, path_, file_id_, static_cast<std::uint32_t>(request_position()),
                           static_cast<std::uint32_t>(request_speed()), pair.ip, pair.token2, pair.port);
}

// --- Play_Vod_DeviceFile -----------------------------------------------------------------

Play_Vod_DeviceFile::Play_Vod_DeviceFile(std::shared_ptr<Session> session, EventSink& events, std::string puid,
                                         std::string path)
    : Play_Vod(std::move(session), events), puid_(std::move(puid)), path_(std::move(path)) {}

int Play_Vod_DeviceFile::start_request() {
  return queue_request(make_device_file_push(link_.origin(), puid_, path_, request_speed(), request_position()), 1);
}

}  // namespace gw
