/* The audio-processing stage of a capture instance: echo cancellation against the far-end
 * signal, noise suppression, automatic gain control, a high-pass filter and voice detection
 * over webrtc-audio-processing, in 10-ms blocks of 16-bit mono PCM at the instance's rate
 * (8000 or 16000 Hz). It also decides when a packet goes out as a silence frame: once a
 * packet lacks voice and no packet with voice in every block came within the last 600 ms.
 * Not exported.
 *
 * Threads: the far-end writes, the processing and the setters may come from different
 * threads; the stage serialises them under its own lock. */
#ifndef AUDIOPROCESS_AUDIO_PROCESS_H
#define AUDIOPROCESS_AUDIO_PROCESS_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#endif

typedef struct AudioProcess AudioProcess;

/* 0, or the module's error (nothing is made). Defaults: everything on, echo delay 150 ms. */
int AudioProcess_Create(int sampleRate, AudioProcess **out);
void AudioProcess_Destroy(AudioProcess *h);
/* On when enable is 1, off for any other value; 0. */
int AudioProcess_SetEnableAGC(AudioProcess *h, int enable);
int AudioProcess_SetEnableAEC(AudioProcess *h, int enable);
int AudioProcess_SetEnableNS(AudioProcess *h, int enable);
int AudioProcess_SetEnableVAD(AudioProcess *h, int enable);
/* The echo canceller's stream delay for every later block; 0. */
int AudioProcess_SetDelayOfAEC(AudioProcess *h, int ms);
/* Far-end samples (what the loudspeaker plays) for the next processing call only: at most
 * 1600 are kept, the first ones; 0. */
int AudioProcess_WriteFarPCM(AudioProcess *h, const short *pcm, int samples);
/* Processes the whole 10-ms blocks of pcm in place (a remainder passes unchanged): 1 when
 * the packet is to be sent as silence, else 0. */
int AudioProcess_Process(AudioProcess *h, short *pcm, int samples);

#ifdef __cplusplus
}

namespace webrtc {
class AudioProcessing;
}

namespace audioprocess {
/* The millisecond tick of the silence decision (a wrapping monotonic count); tests replace it. */
using Tick = std::uint32_t (*)();
void set_tick(AudioProcess *h, Tick tick);
/* The module itself, for tests and benchmarks. */
webrtc::AudioProcessing *module_of(AudioProcess *h);
}  // namespace audioprocess
#endif

#endif
