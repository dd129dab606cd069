// The processing stage behind the AudioProcess_* facade: an abstract stage and the one over
// webrtc-audio-processing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audioprocess/audio_process.h"

// webrtc's headers need these; its pkg-config file gives them to the targets that use it.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace audioprocess {

class AudioProcessImpl {
 public:
  explicit AudioProcessImpl(int sample_rate) : sample_rate_(sample_rate) {}
  virtual ~AudioProcessImpl() = default;
  AudioProcessImpl(const AudioProcessImpl&) = delete;
  AudioProcessImpl& operator=(const AudioProcessImpl&) = delete;

  virtual int init() { return 0; }
  virtual int uninit() { return 0; }
  virtual void set_delay_of_aec(int ms) = 0;
  virtual void enable_aec(bool on) = 0;
  virtual void enable_agc(bool on) = 0;
  virtual void enable_ns(bool on) = 0;
  virtual void enable_vad(bool on) = 0;
  virtual void write_far_pcm(const short* pcm, int samples) = 0;
  // True when the packet is to be sent as silence.
  virtual bool process(short* pcm, int samples) = 0;

  int sample_rate() const { return sample_rate_; }

 protected:
  const int sample_rate_;
};

// Lock discipline: lock_ guards everything below it, the module included: far-end writes
// (the caller's thread or the capture thread), processing (the capture thread) and the
// setters (the caller's thread). Nothing else is called while it is held.
class AudioProcessImpl2 final : public AudioProcessImpl {
 public:
  static constexpr int kFarSamples = 1600;  // 3200 bytes
  static constexpr std::uint32_t kSilenceMs = 600;

  AudioProcessImpl2(int sample_rate, Tick tick) : AudioProcessImpl(sample_rate), tick_(tick) {}
  ~AudioProcessImpl2() override { uninit(); }

  int init() override;
  int uninit() override;
  void set_delay_of_aec(int ms) override;
  void enable_aec(bool on) override;
  void enable_agc(bool on) override;
  void enable_ns(bool on) override;
  void enable_vad(bool on) override;
  void write_far_pcm(const short* pcm, int samples) override;
  bool process(short* pcm, int samples) override;

  void set_tick(Tick tick) {
    std::lock_guard lock(lock_);
    tick_ = tick;
  }
  webrtc::AudioProcessing* module() { return apm_.get(); }

 private:
  std::mutex lock_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::array<std::int16_t, kFarSamples> far_{};
  int analog_level_ = 127;  // what gain control last asked the microphone for
  int delay_ms_ = 150;
  int block_ = 0;  // samples per 10-ms block
  // Tick of the last packet with voice in every block; none before the first one, and none
  // again once the silence has lasted 600 ms, so that the tick's wrap-around never matters.
  std::optional<std::uint32_t> last_voiced_;
  Tick tick_;
  // The module's frames, made once: one for the far end, one for the microphone.
  webrtc::AudioFrame far_frame_;
  webrtc::AudioFrame near_frame_;
};

}  // namespace audioprocess

struct AudioProcess {
  std::unique_ptr<audioprocess::AudioProcessImpl2> stage;
};
