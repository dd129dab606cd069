// One render instance: the inside of a Belmar handle, one per stream.
//
// Threads: the caller's (pumping and settings, under the library's API lock), the
// instance's audio thread (every 10 ms: the audio step and the statistics) and the worker
// of the instance's timer slot (video steps). The first pumped picture is stepped on the
// pumping thread, after the API lock and the queue lock are released.
//
// Locks (the instance's own threads never take the API lock):
//   step_lock_     held for a whole video step (timer worker or first-picture pump), so
//                  the decoder and the kept picture copies have one writer; the locks
//                  below are taken inside it, one at a time, except decoder_lock_;
//   decoder_lock_  the external decoder object (plug-in or shared-memory modes), held
//                  from its decode until the picture has been delivered (the picture is
//                  the object's until then), so the others are taken inside it;
//   video_lock_    the video queue, its byte count and the first-picture flag; the timer
//                  service's lock is taken under it to re-arm the slot;
//   picture_lock_  the kept picture copies and the video callback that consumes them;
//   the audio side's queue lock, the display's lock, the recording's record lock and the
//   snapshot requests' snapshot lock.
// The API calls take one of these at a time, after the API lock. Pacing values, settings
// and statistics that cross threads are atomics. No user callback runs under the API
// lock or a queue lock (the video callback runs under step_lock_ only).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "display/displayer.h"
#include "framedec/frame_decoder.h"
#include "record/recording.h"
#include "render/i420_planes.h"
#include "render/seq_list.h"
#include "render/statistics.h"
#include "render/video_delay.h"
#include "snapshot/requests.h"

namespace media {
struct VideoFrame;
}  // namespace media

namespace audiodev {
class AudioBackend;
}  // namespace audiodev

namespace vdec {
class VideoDecoder;
}  // namespace vdec

namespace render {

class AudioSide;
class PictureCopies;

enum class DecodeMode { kBuiltIn, kPlugin, kSharedMemory };

using VideoCallback = void (*)(void* user, int width, int height, const std::uint8_t* data, int length, int type);
using AudioCallback = void (*)(void* user, const std::uint8_t* pcm, int length, int bits, int rate, int reserved);

inline constexpr int kVideoTypeRgb24 = 1;
inline constexpr int kVideoTypeI420 = 2;
inline constexpr std::size_t kMaxVideoQueueBytes = 0xA00000;
inline constexpr int kMaxVideoFramesPlayback = 3;
inline constexpr int kMaxAudioFrames = 3000;
inline constexpr std::size_t kVideoHeadSize = 40;
inline constexpr std::size_t kAudioHeadSize = 28;

// Written by the API, read by the instance's threads.
struct Settings {
  std::atomic<int> buffer_time{0};
  std::atomic<int> play_mode{kPlayModeRealTime};
  std::atomic<int> speed{0};
  std::atomic<int> sync{0};
  std::atomic<int> refresh{1};
  std::atomic<int> video_on{1};
  std::atomic<int> audio_on{1};
  std::atomic<int> hw_accel{0};
  std::atomic<int> nominal_fps{25};  // then each picture's head
};

// Where video and audio stand; shared by the video and audio sides.
struct Pacing {
  std::atomic<std::uint32_t> last_video_ts{0};
  std::atomic<std::uint32_t> last_video_tick{0};
  std::atomic<std::uint32_t> newest_video_ts{0};
  std::atomic<bool> played_video{false};
  std::atomic<std::uint32_t> last_audio_ts{0};
  std::atomic<std::uint32_t> last_audio_tick{0};
  std::atomic<std::uint32_t> newest_audio_ts{0};
  std::atomic<bool> played_audio{false};
  std::atomic<bool> wait_flag{false};
  std::atomic<int> stretch_balance{0};
  std::atomic<int> silence_count{0};
  std::atomic<int> drop_count{0};  // kept for its query; nothing counts drops into it
};

class Instance {
 public:
  // 0 with the instance in `out`; -7 out of memory; -6 the external decoder object of the
  // plug-in or shared-memory mode cannot be made; -1 another failure (with its console
  // line). Needs the timer service running (and the mode's decoder service). Audio plays
  // on `audio_backend` (null: ALSA).
  static int open(DecodeMode mode, std::unique_ptr<Instance>& out, audiodev::AudioBackend* audio_backend = nullptr);
  // Close: stops the audio thread and the timer slot (waiting for a step in progress), so
  // that no callback runs once it returns; then frees everything.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Settings& settings() { return settings_; }
  display::Displayer& display() { return display_; }
  AudioSide& audio() { return *audio_; }
  record::Recording& recording() { return *recording_; }
  snapshot::Requests& snapshots() { return snapshots_; }

  // Pumping a video frame is two steps: queue_video under the API lock, then
  // finish_video_pump once the API lock is released (the first picture's step, or the
  // re-arm of the timer slot).
  struct VideoPump {
    int result = 0;  // 0 queued, 1 refused (queue full or no memory), -1 shorter than its head
    bool first_picture = false;
    int arm_delay = -1;  // re-arm the slot with this delay; -1: leave it
  };
  VideoPump queue_video(const std::uint8_t* frame, std::size_t length);
  void finish_video_pump(const VideoPump& pump);

  void set_video_callback(VideoCallback cb, void* user, int type);
  void refresh();
  // Makes the external decoder object again with this hardware-acceleration flag (the
  // flag is kept either way): 0, or the object's creation code.
  int enable_hw_accel(int on);

  std::size_t video_bytes() const;
  int video_frames() const;
  // 0 with the last played timestamp, -5 before the first one was played.
  int latest_video_ts(std::uint32_t& ms) const;
  int latest_audio_ts(std::uint32_t& ms) const;
  int va_delta() const;
  int silence_frames() const { return pacing_.silence_count.load(); }
  int dropped_audio_frames() const { return pacing_.drop_count.load(); }
  int frame_rate_real() const { return stats_.frame_rate(); }
  int frame_rate() const;
  // Steps the audio thread has made so far (any thread).
  std::uint64_t audio_steps() const { return audio_steps_.load(std::memory_order_relaxed); }
  int bit_rate_real() const { return stats_.bit_rate(); }
  int bit_rate() const { return stats_.bit_rate() * 4 / 5; }

 private:
  explicit Instance(DecodeMode mode);
  int start();
  void stop();

  static void video_timer_proc(void* self);
  void video_step();
  // The delay before the next picture: the timestamps' interval and the queued span,
  // paced by the settings and where audio stands.
  int video_delay(int interval, int queued_span) const;
  int queued_video_span() const;
  void decode_and_deliver(const QueuedFrame& frame);
  // Decodes a frame with the built-in decoder of its codec and size, or with the external
  // decoder object; false (after its console line) when it gives no picture to deliver.
  bool decode(const QueuedFrame& frame, media::VideoFrame& head, framedec::PictureView& picture);
  bool decode_external(const QueuedFrame& frame, const media::VideoFrame& head, framedec::PictureView& picture);
  void deliver(const framedec::PictureView& picture, bool turn);
  void deliver_planes(VideoCallback cb, void* user, const framedec::PictureView& picture, bool from_copies);
  void display_picture(const framedec::PictureView& picture, bool copies_turned);

  void audio_thread();

  const DecodeMode mode_;
  Settings settings_;
  Pacing pacing_;
  Statistics stats_;
  display::Displayer display_;
  std::unique_ptr<AudioSide> audio_;

  mutable std::mutex video_lock_;
  SeqList video_queue_;
  std::size_t video_bytes_ = 0;
  bool first_picture_ = true;

  std::mutex step_lock_;
  std::unique_ptr<vdec::VideoDecoder> decoder_;  // video steps only

  std::mutex decoder_lock_;
  std::unique_ptr<framedec::FrameDecoder> frame_decoder_;

  mutable std::mutex picture_lock_;
  std::unique_ptr<PictureCopies> copies_;
  VideoCallback video_cb_ = nullptr;
  void* video_user_ = nullptr;
  int video_type_ = kVideoTypeI420;

  std::unique_ptr<record::Recording> recording_;
  snapshot::Requests snapshots_;

  int timer_slot_ = -1;
  std::atomic<bool> stopping_{false};
  // Guards stop_audio_thread_ and audio_pending_ and orders their wake-up. Taken after the
  // audio side's locks are released, never around them.
  std::mutex audio_thread_lock_;
  std::condition_variable audio_thread_wake_;
  bool stop_audio_thread_ = false;
  bool audio_pending_ = false;  // a frame went into the empty audio queue
  std::atomic<std::uint64_t> audio_steps_{0};
  std::thread audio_thread_;
};

}  // namespace render
