#include "alsa_pcm.h"

#include "audiodev/diag.h"

namespace audiodev::alsa {

void PcmCloser::operator()(snd_pcm_t* pcm) const {
  // Closing drops whatever is pending: a closed output never plays on.
  if (snd_pcm_state(pcm) != SND_PCM_STATE_OPEN) snd_pcm_drop(pcm);
  snd_pcm_close(pcm);
}

int open_pcm(const std::string& name, snd_pcm_stream_t dir, int flags, PcmHandle* out) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking also at open: a device held by another program fails at once.
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK | flags);
  if (err < 0) return err;
  out->reset(pcm);
  return 0;
}

int configure(snd_pcm_t* pcm, unsigned rate, unsigned channels, unsigned period_us, unsigned min_buffer_us,
              Setup* out) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return err;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return err;
  if (channels != 0) {
    err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
  } else {
    unsigned want = 2;
    err = snd_pcm_hw_params_set_channels_near(pcm, hw, &want);
  }
  if (err < 0) return err;
  if (rate != 0) {
    err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  } else {
    unsigned want = 48000;
    err = snd_pcm_hw_params_set_rate_near(pcm, hw, &want, nullptr);
  }
  if (err < 0) return err;
  unsigned period = period_us;
  if ((err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr)) < 0) return err;
  // A ring of at least the wanted length where the device has one; a smaller ring still
  // works, only the caller's buffers then enter it piecewise.
  snd_pcm_hw_params_t* trial;
  snd_pcm_hw_params_alloca(&trial);
  snd_pcm_hw_params_copy(trial, hw);
  if (snd_pcm_hw_params_set_buffer_time_min(pcm, trial, &min_buffer_us, nullptr) == 0) {
    snd_pcm_hw_params_copy(hw, trial);
  }
  unsigned buffer_us = min_buffer_us;
  if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr)) < 0) return err;
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;

  Setup s;
  snd_pcm_hw_params_get_rate(hw, &s.rate, nullptr);
  snd_pcm_hw_params_get_channels(hw, &s.channels);
  snd_pcm_hw_params_get_period_size(hw, &s.period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &s.buffer);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return err;
  // Output starts with the first frame written (a whole buffer arrives at once); an empty
  // ring stops it (an underrun, recovered at the next write).
  snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
  snd_pcm_sw_params_set_stop_threshold(pcm, sw, s.buffer);
  snd_pcm_sw_params_set_avail_min(pcm, sw, s.period);
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return err;
  *out = s;
  return 0;
}

int recover(snd_pcm_t* pcm, int err) { return snd_pcm_recover(pcm, err, 1); }

}  // namespace audiodev::alsa
