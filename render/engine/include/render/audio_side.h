// The audio half of a render instance: the audio queue filled by the pump, the audio step
// run by the audio thread (the decision on the oldest frame, its decoding by the decoder
// set, the audio callback, the player), and the player's volume and channel mode.
//
// Threads: the caller's (pump and settings, under the library's API lock) and the audio
// thread (step). Locks, never held together and never while a user callback runs:
//   lock_         the audio queue lock: the queue, the decisions taken on it, the callback
//                 and its user value;
//   player_lock_  the player: opened again in another channel mode, its volume, and, on
//                 the audio thread, its busy check and each block played.
// The decoder set and the PCM it hands out belong to the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "render/audio_action.h"
#include "render/instance.h"
#include "render/seq_list.h"

class AudioPlayer;
struct AudioFrameDecoder;

namespace audiodev {
class AudioBackend;
}  // namespace audiodev

namespace render {

class AudioSide {
 public:
  AudioSide(const Settings& settings, Pacing& pacing, const Statistics& stats);
  ~AudioSide();
  AudioSide(const AudioSide&) = delete;
  AudioSide& operator=(const AudioSide&) = delete;

  // Makes the decoder set (false without one) and opens the player on `backend` (null:
  // ALSA's default device) in mono. A player that cannot be opened is reported on the
  // console and the instance goes on without sound: its audio is then discarded.
  bool open(audiodev::AudioBackend* backend);

  // 0 queued, 1 refused (queue full or no memory). The frame holds its 28-byte head.
  int pump(const std::uint8_t* frame, std::size_t length);
  int queued_frames() const;
  // Called by pump() when a frame goes into an empty queue, outside the side's locks: the
  // audio thread sleeps while there is nothing to play. Set once before the thread starts.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // One audio step; audio thread only.
  void step();
  void set_callback(AudioCallback cb, void* user);
  // Where every frame the step takes out goes first, played or dropped: the recording.
  using RecordSink = std::function<void(const std::uint8_t* frame, std::size_t length)>;
  void set_record_sink(RecordSink sink) { record_ = std::move(sink); }
  // 0 mono, 1 left, 2 right: the player is closed and opened again in that mode. Other
  // values change nothing.
  void set_channel_mode(int mode);
  // 0..100: the mean of the two sides' volume while a device is open; 0 otherwise.
  int volume() const;
  // 0..100 on both sides while a device is open.
  void set_volume(int volume);

 private:
  struct Taken {
    QueuedFrame frame;
    int decision = kAudioPlay;
  };

  // The frame to play now and its decision; false when the step ends here.
  bool take(Taken& out);
  void open_player(int mode);

  const Settings& settings_;
  Pacing& pacing_;
  const Statistics& stats_;
  audiodev::AudioBackend* backend_ = nullptr;

  mutable std::mutex lock_;
  SeqList queue_;
  AudioCallback cb_ = nullptr;
  void* cb_user_ = nullptr;
  RecordSink record_;  // set once before the audio thread starts
  std::function<void()> wake_;  // likewise

  mutable std::mutex player_lock_;
  AudioPlayer* player_ = nullptr;

  AudioFrameDecoder* decoder_ = nullptr;  // audio thread
};

}  // namespace render
