// What the ALSA playback and capture streams share: the handle, the hardware set-up and
// the recovery from an xrun.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

namespace audiodev::alsa {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const;
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct Setup {
  unsigned rate = 0;
  unsigned channels = 0;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

// Opens `name` non-blocking in the direction with extra open flags.
int open_pcm(const std::string& name, snd_pcm_stream_t dir, int flags, PcmHandle* out);

// Interleaved S16_LE at exactly this rate and channel count (0: the device's own, the rate
// nearest 48000 and the channel count nearest 2), periods near period_us, a ring of at least
// min_buffer_us when the device allows; reads back what was granted.
int configure(snd_pcm_t* pcm, unsigned rate, unsigned channels, unsigned period_us, unsigned min_buffer_us, Setup* out);

// snd_pcm_recover without its own error line; 0 when the stream is usable again.
int recover(snd_pcm_t* pcm, int err);

}  // namespace audiodev::alsa
