#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "audio_process_impl.h"
#include "audiodev/diag.h"

namespace audioprocess {
namespace {

std::uint32_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace

int AudioProcessImpl2::init() {
  std::lock_guard lock(lock_);
  if (sample_rate_ < 100) return webrtc::AudioProcessing::kBadSampleRateError;
  apm_.reset(webrtc::AudioProcessing::Create());
  if (!apm_) return webrtc::AudioProcessing::kCreationFailedError;
  webrtc::AudioProcessing& apm = *apm_;
  // The setters' results are not looked at: a component the module refuses just stays off.
  apm.level_estimator()->Enable(true);
  apm.echo_cancellation()->Enable(true);
  apm.echo_cancellation()->enable_metrics(true);
  // Mobile echo control is asked for too; the module refuses it while full echo
  // cancellation runs, so only the latter works.
  apm.echo_control_mobile()->Enable(true);
  apm.echo_control_mobile()->enable_comfort_noise(true);
  apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm.echo_cancellation()->enable_drift_compensation(false);
  apm.gain_control()->set_analog_level_limits(0, 255);
  apm.gain_control()->Enable(true);
  apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  apm.high_pass_filter()->Enable(true);
  apm.noise_suppression()->Enable(true);
  apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm.voice_detection()->Enable(true);
  apm.voice_detection()->set_likelihood(webrtc::VoiceDetection::kVeryLowLikelihood);
  // One rate for the microphone, the far end and the output, mono throughout. (This release
  // has no separate device rate; with drift compensation off it would change nothing.)
  const auto mono = webrtc::AudioProcessing::kMono;
  if (int err = apm.Initialize(sample_rate_, sample_rate_, sample_rate_, mono, mono, mono); err != 0) {
    apm_.reset();
    return err;
  }
  block_ = sample_rate_ / 100;
  far_.fill(0);
  return 0;
}

int AudioProcessImpl2::uninit() {
  std::lock_guard lock(lock_);
  apm_.reset();
  return 0;
}

void AudioProcessImpl2::set_delay_of_aec(int ms) {
  std::lock_guard lock(lock_);
  delay_ms_ = ms;
  if (apm_) apm_->set_stream_delay_ms(ms);
}

void AudioProcessImpl2::enable_aec(bool on) {
  std::lock_guard lock(lock_);
  if (apm_) apm_->echo_cancellation()->Enable(on);
}

void AudioProcessImpl2::enable_agc(bool on) {
  std::lock_guard lock(lock_);
  if (apm_) apm_->gain_control()->Enable(on);
}

void AudioProcessImpl2::enable_ns(bool on) {
  std::lock_guard lock(lock_);
  if (apm_) apm_->noise_suppression()->Enable(on);
}

void AudioProcessImpl2::enable_vad(bool on) {
  std::lock_guard lock(lock_);
  if (apm_) apm_->voice_detection()->Enable(on);
}

void AudioProcessImpl2::write_far_pcm(const short* pcm, int samples) {
  if (!pcm || samples <= 0) return;
  std::lock_guard lock(lock_);
  // A longer far-end block keeps its first 1600 samples: more than one packet ever uses.
  std::memcpy(far_.data(), pcm, static_cast<std::size_t>(std::min(samples, kFarSamples)) * sizeof(short));
}

bool AudioProcessImpl2::process(short* pcm, int samples) {
  bool all_voiced = true;
  std::lock_guard lock(lock_);
  if (!apm_ || !pcm || samples <= 0) return false;
  webrtc::AudioProcessing& apm = *apm_;
  const std::size_t block = static_cast<std::size_t>(block_);
  const int blocks = samples / block_;
  const std::int16_t zeros[480] = {};  // a block past the far-end buffer (48 kHz at most)
  // Only the echo cancellers and gain control take the far end: with all of them off its
  // analysis changes nothing and is left out (a third of the stage's cost with processing off).
  const bool far_used = apm.echo_cancellation()->is_enabled() || apm.echo_control_mobile()->is_enabled() ||
                        apm.gain_control()->is_enabled();
  for (int i = 0; i < blocks; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * block;
    if (far_used) {
      const std::int16_t* far = at + block <= far_.size() ? far_.data() + at : zeros;
      far_frame_.UpdateFrame(0, 0, far, block, sample_rate_, webrtc::AudioFrame::kNormalSpeech,
                             webrtc::AudioFrame::kVadUnknown, 1);
      apm.AnalyzeReverseStream(&far_frame_);
    }

    near_frame_.UpdateFrame(0, 0, pcm + at, block, sample_rate_, webrtc::AudioFrame::kNormalSpeech,
                            webrtc::AudioFrame::kVadUnknown, 1);
    apm.set_stream_delay_ms(delay_ms_);
    apm.gain_control()->set_stream_analog_level(analog_level_);
    if (int err = apm.ProcessStream(&near_frame_); err != 0)
      audiodev::diag_printf("ProcessStream failed! ret=%d\r\n", err);
    analog_level_ = apm.gain_control()->stream_analog_level();
    std::memcpy(pcm + at, near_frame_.data_, block * sizeof(short));
    if (apm.voice_detection()->is_enabled() && !apm.voice_detection()->stream_has_voice()) all_voiced = false;
  }
  // Far-end audio serves one processing call only.
  far_.fill(0);
  const std::uint32_t now = tick_();
  if (all_voiced) {
    last_voiced_ = now;
    return false;
  }
  if (!last_voiced_) return true;
  if (now - *last_voiced_ < kSilenceMs) return false;
  last_voiced_.reset();
  return true;
}

void set_tick(AudioProcess* h, Tick tick) {
  if (h) h->stage->set_tick(tick ? tick : monotonic_ms);
}

webrtc::AudioProcessing* module_of(AudioProcess* h) { return h ? h->stage->module() : nullptr; }

}  // namespace audioprocess

extern "C" {

int AudioProcess_Create(int sampleRate, AudioProcess** out) {
  if (!out) return -1;
  auto* h = new (std::nothrow) AudioProcess;
  if (!h) return webrtc::AudioProcessing::kCreationFailedError;
  h->stage.reset(new (std::nothrow) audioprocess::AudioProcessImpl2(sampleRate, audioprocess::monotonic_ms));
  if (!h->stage) {
    delete h;
    return webrtc::AudioProcessing::kCreationFailedError;
  }
  if (int err = h->stage->init(); err != 0) {
    delete h;
    return err;
  }
  *out = h;
  return 0;
}

void AudioProcess_Destroy(AudioProcess* h) { delete h; }

int AudioProcess_SetEnableAGC(AudioProcess* h, int enable) {
  h->stage->enable_agc(enable == 1);
  return 0;
}

int AudioProcess_SetEnableAEC(AudioProcess* h, int enable) {
  h->stage->enable_aec(enable == 1);
  return 0;
}

int AudioProcess_SetEnableNS(AudioProcess* h, int enable) {
  h->stage->enable_ns(enable == 1);
  return 0;
}

int AudioProcess_SetEnableVAD(AudioProcess* h, int enable) {
  h->stage->enable_vad(enable == 1);
  return 0;
}

int AudioProcess_SetDelayOfAEC(AudioProcess* h, int ms) {
  h->stage->set_delay_of_aec(ms);
  return 0;
}

int AudioProcess_WriteFarPCM(AudioProcess* h, const short* pcm, int samples) {
  h->stage->write_far_pcm(pcm, samples);
  return 0;
}

int AudioProcess_Process(AudioProcess* h, short* pcm, int samples) { return h->stage->process(pcm, samples) ? 1 : 0; }

}  // extern "C"
