// The video half of an instance: the pump's rules, the video step with its pacing, the
// built-in decoders and the delivery of each picture.
#include <cinttypes>
#include <exception>
#include <string>

#include "builtin_video.h"
#include "kwtimer/kw_timer.h"
#include "media/video_frame.h"
#include "picture_copies.h"
#include "render/console.h"
#include "render/instance.h"
#include "video_decoder/video_decoder.h"

namespace render {

namespace {

constexpr std::uint8_t kFlagUpsideDown = 0x01;

}  // namespace

Instance::VideoPump Instance::queue_video(const std::uint8_t* frame, std::size_t length) {
  VideoPump pump;
  if (length < kVideoHeadSize) {
    pump.result = -1;
    return pump;
  }
  if (verbose())
    console_line("[%s]: [%08" PRIXPTR "] doPumpVideoFrame: iLen=%zu.\r\n", "bm", reinterpret_cast<std::uintptr_t>(this),
                 length);
  std::lock_guard<std::mutex> hold(video_lock_);
  const int mode = settings_.play_mode.load();
  const bool full = (mode == kPlayModeRealTime && video_bytes_ > kMaxVideoQueueBytes) ||
                    (mode == kPlayModePlayback && video_queue_.count() >= kMaxVideoFramesPlayback);
  if (full || !video_queue_.push_copy(frame, length)) {
    pump.result = 1;
    return pump;
  }
  video_bytes_ += length;
  const std::uint32_t ts = media::bytes::get_le32(frame + 4);
  pacing_.newest_video_ts.store(ts);
  if (first_picture_) {
    first_picture_ = false;
    pump.first_picture = true;
  } else if (video_queue_.count() == 1) {
    // The pacing timer had nothing to wait for: the time left until this frame is due.
    const int due = ts_diff(ts, pacing_.last_video_ts.load()) - ts_diff(tick_ms(), pacing_.last_video_tick.load());
    pump.arm_delay = video_delay(due, 0);
  }
  return pump;
}

void Instance::finish_video_pump(const VideoPump& pump) {
  if (pump.first_picture) {
    video_step();
  } else if (pump.arm_delay >= 0) {
    KwTimer_Restart(timer_slot_, pump.arm_delay);
  }
}

void Instance::video_timer_proc(void* self) {
  auto* inst = static_cast<Instance*>(self);
  if (!inst->stopping_.load()) inst->video_step();
}

int Instance::queued_video_span() const {
  const int span = ts_diff(pacing_.newest_video_ts.load(), pacing_.last_video_ts.load());
  return span > 0 ? span : 0;
}

int Instance::video_delay(int interval, int queued_span) const {
  DelayInputs in;
  in.play_mode = settings_.play_mode.load();
  in.speed = settings_.speed.load();
  in.sync = settings_.sync.load() != 0;
  in.buffer_time = settings_.buffer_time.load();
  in.now = tick_ms();
  in.played_audio = pacing_.played_audio.load();
  in.last_audio_tick = pacing_.last_audio_tick.load();
  in.frames_last_second = stats_.frames_last_second();
  in.wait_flag = pacing_.wait_flag.load();
  in.last_video_ts = pacing_.last_video_ts.load();
  in.last_audio_ts = pacing_.last_audio_ts.load();
  in.newest_audio_ts = pacing_.newest_audio_ts.load();
  return calc_video_delay(interval, queued_span, in);
}

void Instance::video_step() {
  std::lock_guard<std::mutex> step(step_lock_);
  QueuedFrame frame;
  {
    std::lock_guard<std::mutex> hold(video_lock_);
    if (!video_queue_.pop(frame)) return;
    video_bytes_ -= frame.size();
    const std::uint32_t ts = frame.timestamp();
    pacing_.last_video_ts.store(ts);
    pacing_.played_video.store(true);
    pacing_.last_video_tick.store(tick_ms());
    stats_.count_picture(frame.size());
    if (const QueuedFrame* next = video_queue_.front())
      KwTimer_Restart(timer_slot_, video_delay(ts_diff(next->timestamp(), ts), queued_video_span()));
  }
  recording_->video(frame.data(), frame.size());
  decode_and_deliver(frame);
}

bool Instance::decode(const QueuedFrame& frame, media::VideoFrame& vf, framedec::PictureView& picture) {
  if (media::read_video_frame({frame.data(), frame.size()}, vf) != 0) return false;
  settings_.nominal_fps.store(vf.video.frame_rate);
  return mode_ == DecodeMode::kBuiltIn ? decode_builtin(decoder_, vf, picture) : decode_external(frame, vf, picture);
}

// decoder_lock_ is held by the caller, from here until the picture has been delivered.
bool Instance::decode_external(const QueuedFrame& frame, const media::VideoFrame& vf, framedec::PictureView& out) {
  if (!frame_decoder_) return false;
  int producer = 0;
  std::string text;
  int r;
  try {
    r = frame_decoder_->decode(frame.data() + media::kMediaFrameHeadSize, frame.size() - media::kMediaFrameHeadSize,
                               out, producer, text);
  } catch (const std::exception&) {
    r = -1;
  }
  if (r != 0) {
    console_line("CSVD_DecFrm failed.\r\n");
    return false;
  }
  if (verbose())
    console_line("[%s]: [%08" PRIXPTR "] CSVD_DecFrm: rv=%d pid=%d if=%d.\r\n", text.c_str(),
                 reinterpret_cast<std::uintptr_t>(this), r, producer, out.nv12 ? 0 : 1);
  if (out.width > vf.video.width + 16 || out.height > vf.video.height + 16) {
    console_line("CSVD_DecFrm invalid size.\r\n");
    frame_decoder_->unlock();
    return false;
  }
  return true;
}

void Instance::decode_and_deliver(const QueuedFrame& frame) {
  media::VideoFrame vf;
  framedec::PictureView picture;
  if (mode_ == DecodeMode::kBuiltIn) {
    if (decode(frame, vf, picture)) deliver(picture, (vf.video.flags & kFlagUpsideDown) != 0);
    return;
  }
  std::lock_guard<std::mutex> hold(decoder_lock_);
  if (!decode(frame, vf, picture)) return;
  deliver(picture, false);
  frame_decoder_->unlock();
}

void Instance::deliver(const framedec::PictureView& picture, bool turn) {
  if (picture.width == 0 || picture.height == 0) return;
  VideoCallback cb;
  void* user;
  int type;
  const bool snapshot = snapshots_.pending();
  const bool window_rgb = display_.wants_rgb();
  const bool window_yuv = !window_rgb && display_.has_window();
  bool rgb_made = false;
  bool copied = false;
  {
    std::lock_guard<std::mutex> hold(picture_lock_);
    cb = video_cb_;
    user = video_user_;
    type = video_type_;
    const bool need_rgb = (cb && type == kVideoTypeRgb24) || snapshot || window_rgb;
    // A planes callback packs the picture itself: the kept copy is made for it only when
    // the decoder's planes are not I420 as they stand (turned, or NV12), and for a refresh
    // only while there is a window to refresh.
    const bool planes_out = cb && type == kVideoTypeI420Planes;
    const bool keep_for_refresh = settings_.refresh.load() && (!planes_out || display_.has_window());
    // A turned picture is shown from the kept copy, the decoder's planes being read only.
    const bool need_copy = keep_for_refresh || (cb && type == kVideoTypeI420) ||
                           (planes_out && (turn || picture.nv12)) || need_rgb || (turn && window_yuv);
    if (need_copy) {
      if (!copies_->store(picture, turn)) return;
      copied = true;
      if (need_rgb) copies_->make_rgb();
      rgb_made = need_rgb;
    }
  }
  // The copies have one writer, this step (step_lock_ is still held), so they stay put
  // while the snapshot writers, the callback and the display read them.
  if (rgb_made && snapshot) {
    if (const auto written = snapshots_.serve(copies_->rgb(), copies_->width(), copies_->height()))
      recording_->snapshot_side_file(snapshot::base_of(*written));
  }
  if (!settings_.video_on.load()) return;
  if (cb) {
    if (type == kVideoTypeRgb24 && rgb_made)
      cb(user, copies_->width(), copies_->height(), copies_->rgb(), copies_->rgb_size(), type);
    else if (type == kVideoTypeI420)
      cb(user, copies_->width(), copies_->height(), copies_->i420(), copies_->i420_size(), type);
    else if (type == kVideoTypeI420Planes)
      deliver_planes(cb, user, picture, copied);
  }
  if (window_rgb && rgb_made) {
    display_.display_rgb(copies_->width(), copies_->height(), copies_->rgb());
  } else if (window_yuv) {
    display_picture(picture, turn && copied);
  }
}

// The kept copy when one was made (it is I420 whatever the decoder gave), otherwise the
// decoder's planes: the callback's packing is then the picture's only copy, and a built-in
// decoder's picture may be held instead, so that it leaves without any copy.
void Instance::deliver_planes(VideoCallback cb, void* user, const framedec::PictureView& p, bool from_copies) {
  int w = 0;
  int h = 0;
  const I420Planes planes = planes_of(p, from_copies ? copies_.get() : nullptr, w, h);
  cb(user, w, h, reinterpret_cast<const std::uint8_t*>(&planes), w * h + 2 * (w / 2) * (h / 2), kVideoTypeI420Planes);
}

// The YUV road: the decoder's planes, or the kept copy when the picture was turned.
void Instance::display_picture(const framedec::PictureView& p, bool from_copies) {
  if (!from_copies) {
    display_.display_yuv(p.width, p.height, p.y_stride, p.uv_stride, p.y, p.u, p.v,
                         p.nv12 ? display::kFormatNV12 : display::kFormatI420);
    return;
  }
  const int w = copies_->width();
  const int h = copies_->height();
  const std::uint8_t* y = copies_->i420();
  const std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  const std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  display_.display_yuv(w, h, w, w / 2, y, u, v, display::kFormatI420);
}

}  // namespace render
