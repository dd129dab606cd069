/* The frame encoder: one packet of 16-bit mono PCM in, one media audio frame out, with a
 * codec chosen by name (built in, or an encoder plug-in in plug-in mode; Opus always
 * built in). Start-up state belongs to each library that carries this code. Not
 * exported. */
#ifndef AUDIOCODEC_AUDIO_FRAME_ENCODER_H
#define AUDIOCODEC_AUDIO_FRAME_ENCODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioFrameEncoder AudioFrameEncoder;

void AudioFrameEncoder_Startup(const char *pluginDir);
void AudioFrameEncoder_Cleanup(void);
/* NULL for a name that is not in the table (names compare exactly), a failing Opus
 * encoder or any plug-in step. *pcmBytesPerPacket: what each Encode call must be given. */
AudioFrameEncoder *AudioFrameEncoder_Create(uint16_t pluginCodecId, const char *name, uint32_t firstTimestamp,
                                            int *pcmBytesPerPacket);
void AudioFrameEncoder_Delete(AudioFrameEncoder *encoder);
/* Frame length (> 12), or 0 or below when no frame was made (the timestamp then stays). */
int AudioFrameEncoder_Encode(AudioFrameEncoder *encoder, const short *pcm, int bytes, uint8_t *out, int outSize);
/* The same for a packet captured at tickMs (the tick count in milliseconds, CLOCK_MONOTONIC):
 * Opus frames carry it in place of the tick count at the call, so that packets read from the
 * device together keep the times they were captured at. Other codecs ignore it. */
int AudioFrameEncoder_EncodeAt(AudioFrameEncoder *encoder, const short *pcm, int bytes, uint8_t *out, int outSize,
                               uint32_t tickMs);

#ifdef __cplusplus
}
#endif

#endif
