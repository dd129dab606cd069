// Opening and closing an instance, its audio thread and its state queries.
#include "render/instance.h"

#include <ctime>
#include <new>
#include <system_error>

#include "frame_decoders.h"
#include "kwtimer/kw_timer.h"
#include "picture_copies.h"
#include "render/audio_side.h"
#include "render/console.h"
#include "video_decoder/video_decoder.h"

namespace render {

Instance::Instance(DecodeMode mode) : mode_(mode) {}

int Instance::open(DecodeMode mode, std::unique_ptr<Instance>& out, audiodev::AudioBackend* audio_backend) {
  out.reset();
  std::unique_ptr<Instance> inst(new (std::nothrow) Instance(mode));
  if (!inst) return -7;
  inst->audio_.reset(new (std::nothrow) AudioSide(inst->settings_, inst->pacing_, inst->stats_));
  if (!inst->audio_ || !inst->audio_->open(audio_backend)) return -7;
  inst->copies_.reset(new (std::nothrow) PictureCopies());
  inst->recording_.reset(new (std::nothrow)
                             record::Recording({tick_ms, [] { return std::int64_t{std::time(nullptr)}; }}));
  if (!inst->copies_ || !inst->recording_ || !inst->copies_->reserve(16, 16)) return -7;
  if (const int r = make_frame_decoder(mode, 0, inst->frame_decoder_); r != 0) {
    console_line("Belmar_Open CSVD_Create failed: %d.\r\n", r);
    return -6;
  }
  inst->audio_->set_record_sink(
      [rec = inst->recording_.get()](const std::uint8_t* frame, std::size_t length) { rec->audio(frame, length); });
  inst->audio_->set_wake([i = inst.get()] {
    {
      std::lock_guard<std::mutex> hold(i->audio_thread_lock_);
      i->audio_pending_ = true;
    }
    i->audio_thread_wake_.notify_one();
  });
  if (const int r = inst->start(); r != 0) return r;  // the destructor undoes what started
  out = std::move(inst);
  return 0;
}

int Instance::start() {
  stats_.start(tick_ms());
  try {
    audio_thread_ = std::thread(&Instance::audio_thread, this);
  } catch (const std::system_error&) {
    console_line("Belmar_Open CreateThread failed.\r\n");
    return -1;
  }
  timer_slot_ = KwTimer_SetEvent(&Instance::video_timer_proc, this);
  if (timer_slot_ < 0) {
    console_line("Belmar_Open KwTimer_SetEvent failed.\r\n");
    return -1;
  }
  return 0;
}

Instance::~Instance() { stop(); }

void Instance::stop() {
  // A caller waiting for a memory snapshot answers -10 now; no picture will come.
  snapshots_.begin_close();
  snapshots_.wait_closed();
  stopping_.store(true);
  if (audio_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(audio_thread_lock_);
      stop_audio_thread_ = true;
    }
    audio_thread_wake_.notify_all();
    audio_thread_.join();
  }
  // Waits for a video step in progress on the slot's worker: no callback after this.
  if (timer_slot_ >= 0) KwTimer_KillEvent(timer_slot_);
  timer_slot_ = -1;
  // The threads are gone: the last file is finished here with its side file.
  if (recording_) recording_->close();
}

// Steps every 10 ms while audio is queued; with none it sleeps until a frame is pumped or
// the statistics' next second, so that a video-only instance costs no wake-ups of its own.
void Instance::audio_thread() {
  std::unique_lock<std::mutex> lk(audio_thread_lock_);
  while (!stop_audio_thread_) {
    audio_pending_ = false;
    lk.unlock();
    audio_steps_.fetch_add(1, std::memory_order_relaxed);
    audio_->step();
    const std::uint32_t now = tick_ms();
    stats_.tick(now);
    // Read before the lock is taken again: a frame pumped after this sets audio_pending_.
    const bool idle = audio_->queued_frames() == 0;
    const int wait_ms = idle ? stats_.ms_until_due(now) : 10;
    lk.lock();
    audio_thread_wake_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                                [this] { return stop_audio_thread_ || audio_pending_; });
  }
}

void Instance::set_video_callback(VideoCallback cb, void* user, int type) {
  std::lock_guard<std::mutex> hold(picture_lock_);
  video_cb_ = cb;
  video_user_ = user;
  video_type_ = type;
}

void Instance::refresh() {
  if (!settings_.refresh.load() || !display_.has_window()) return;
  // The kept copies have the video step for their writer: none runs meanwhile.
  std::lock_guard<std::mutex> step(step_lock_);
  const int w = copies_->width();
  const int h = copies_->height();
  if (w == 0 || h == 0) return;
  if (display_.wants_rgb()) {
    copies_->make_rgb();
    display_.display_rgb(w, h, copies_->rgb());
  } else {
    const std::uint8_t* y = copies_->i420();
    const std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
    display_.display_yuv(w, h, w, w / 2, y, u, u + static_cast<std::size_t>(w / 2) * (h / 2), display::kFormatI420);
  }
}

int Instance::enable_hw_accel(int on) {
  {
    std::lock_guard<std::mutex> hold(decoder_lock_);
    // The old object goes first, so that its slot or plug-in is free for the new one.
    frame_decoder_.reset();
    const int r = make_frame_decoder(mode_, on, frame_decoder_);
    settings_.hw_accel.store(on);
    if (r != 0) {
      console_line("Belmar_EnableHA CSVD_Create failed: %d.\r\n", r);
      return -6;
    }
  }
  return 0;
}

std::size_t Instance::video_bytes() const {
  std::lock_guard<std::mutex> hold(video_lock_);
  return video_bytes_;
}

int Instance::video_frames() const {
  std::lock_guard<std::mutex> hold(video_lock_);
  return static_cast<int>(video_queue_.count());
}

int Instance::latest_video_ts(std::uint32_t& ms) const {
  if (!pacing_.played_video.load()) return -5;
  ms = pacing_.last_video_ts.load();
  return 0;
}

int Instance::latest_audio_ts(std::uint32_t& ms) const {
  if (!pacing_.played_audio.load()) return -5;
  ms = pacing_.last_audio_ts.load();
  return 0;
}

int Instance::va_delta() const { return ts_diff(pacing_.last_video_ts.load(), pacing_.last_audio_ts.load()); }

int Instance::frame_rate() const {
  const int nominal = settings_.nominal_fps.load();
  const int measured = stats_.frame_rate() * 5 / 4;
  return nominal < measured ? nominal : measured;
}

}  // namespace render
