// The audio half of a render instance: the audio queue filled by the pump, the audio step
// run by the audio thread, the audio callback and the player's volume and channel mode.
//
// This build has no audio player and no audio decoders linked in: the instance behaves as
// on a PC without a sound device. Audio frames are queued by the pump's rules and the
// audio step empties the queue, so no audio timestamp is ever played and video is paced
// by its buffer; the volume reads 0 and the channel mode has no device to reopen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "render/instance.h"
#include "render/seq_list.h"

namespace render {

class AudioSide {
 public:
  AudioSide(const Settings& settings, Pacing& pacing) : settings_(settings), pacing_(pacing) {}

  // 0 queued, 1 refused (queue full or no memory). The frame holds its 28-byte head.
  int pump(const std::uint8_t* frame, std::size_t length);
  int queued_frames() const;
  // One audio step; audio thread only.
  void step();
  void set_callback(AudioCallback cb, void* user);
  // Where every frame the step takes out goes first, played or dropped: the recording.
  using RecordSink = std::function<void(const std::uint8_t* frame, std::size_t length)>;
  void set_record_sink(RecordSink sink) { record_ = std::move(sink); }
  // 0 mono, 1 left, 2 right: the player is opened again in that mode.
  void set_channel_mode(int mode);
  // 0..100 while a device is open; 0 otherwise.
  int volume() const;
  void set_volume(int volume);

 private:
  const Settings& settings_;
  Pacing& pacing_;
  // The audio queue lock: the queue, the decisions taken on it and the callback.
  mutable std::mutex lock_;
  SeqList queue_;
  AudioCallback cb_ = nullptr;
  void* cb_user_ = nullptr;
  int channel_mode_ = 0;
  RecordSink record_;  // set once before the audio thread starts
};

}  // namespace render
