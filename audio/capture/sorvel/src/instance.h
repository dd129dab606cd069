// One capture-and-encode instance: the capturer, the processing stage, the encoder, the
// far-end decoder set and the capture thread that fills the frame queue.
//
// Lock discipline:
// - queue_mutex_ guards queue_ and keeps ready_fd_ in step with it (readable exactly while
//   frames wait); held only to look at the count, push or pop, never while processing,
//   encoding or copying a frame out.
// - callback_mutex_ guards the far-end callback and its user value, so that the capture
//   thread always takes the two together; the callback runs after it is released.
// - far_mutex_ guards the far-end decoder set (Sorvel_WriteFarFrame from any caller thread);
//   the processing stage's own lock is taken inside it, never the other way round.
// - The processing stage serialises far-end writes, processing and its setters itself.
// - The encoder, the capturer and the PCM buffer belong to the capture thread between open
//   and close; the volume is an atomic.
// - The capture thread sleeps in the capturer's wait until a packet is there, a packet's
//   time has passed (the far-end callback is asked once per pass) or wake_fd_ is written.
//   Packets are dated by their position in the stream (packet_clock.h), not by the time
//   they are read, so it reads whatever is there without pausing between packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audiodev/audio_device.h"
#include "frame_queue.h"
#include "sorvel/sorvel.h"

struct AudioFrameEncoder;
struct AudioFrameDecoder;
struct AudioProcess;
class AudioCapturerImpl;

namespace sorvel {

struct Deps {
  audiodev::AudioBackend* backend = nullptr;  // null: ALSA
};

inline constexpr int kRetryMs = 10;      // the capture thread's sleep after a capture error
inline constexpr int kFarBytes = 64000;  // the far-end buffer handed to the callback
inline constexpr int kPcmPackets = 10;   // the PCM buffer holds this many packets

}  // namespace sorvel

struct _TSorvel {
  // Sorvel_Open's steps with these dependencies; the open codes of sorvel.h.
  static int open(const sorvel::Deps& deps, std::uint16_t plugin_codec_id, const char* codec_name,
                  std::uint32_t first_timestamp, _TSorvel** out);
  void close();

  int set_enable_agc(int enable);
  int set_enable_aec(int enable);
  int set_enable_ns(int enable);
  int set_enable_vad(int enable);
  int set_delay_of_aec(int ms);
  int set_callback(ReadReverseStreamCallback cb, void* user);
  int write_far_frame(const char* frame, int size);
  // A frame's length, 0 (nothing, or silence: *silent tells, when given) or -3.
  int read_frame(void* buf, int size, int* silent);
  int volume() const { return volume_.load(std::memory_order_relaxed); }
  int sample_rate() const { return rate_; }
  // Frames waiting (silence markers included), for tests.
  int queued();
  // Readable (POLLIN) while frames wait, and for good once close() has begun: a reader
  // sleeps on it beside its other events instead of asking the queue on a clock.
  int ready_fd() const { return ready_fd_; }

 private:
  _TSorvel() = default;
  ~_TSorvel();
  void capture_thread();  // the instance's worker: capture, process, encode, queue
  void take_far_end();
  // stamp: the packet's capture time (tick count, ms).
  void handle_packet(short* pcm, int bytes, std::uint32_t stamp);

  AudioFrameEncoder* encoder_ = nullptr;
  int packet_bytes_ = 0;  // PCM bytes of one packet, as the encoder wants them
  int rate_ = 8000;
  AudioCapturerImpl* capturer_ = nullptr;
  std::vector<short> pcm_;
  AudioProcess* process_ = nullptr;
  AudioFrameDecoder* far_decoder_ = nullptr;
  std::vector<short> far_buffer_;

  std::mutex queue_mutex_;
  sorvel::FrameQueue queue_;

  std::mutex callback_mutex_;
  ReadReverseStreamCallback callback_ = nullptr;
  void* callback_user_ = nullptr;

  std::mutex far_mutex_;

  std::atomic<int> volume_{0};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;   // an eventfd, readable once close() wants the capture thread to end
  int ready_fd_ = -1;  // an eventfd, readable while queue_ holds frames (queue_mutex_)
  std::thread thread_;
};
