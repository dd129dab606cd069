/* Sorvel, the capture-and-encode library: turns the microphone into media audio frames.
 * A caller opens an instance with a codec name; the instance's capture thread reads the
 * default microphone, runs echo cancellation, noise suppression, gain control and voice
 * detection over it, encodes it packet by packet and queues the frames (at most 20; later
 * packets are dropped until the caller reads). The caller polls the queue.
 *
 * Results: 0 done. Sorvel_Open: -2 memory, -4 no capturer could be opened, -5 codec name
 * not known (names compare exactly) or encoder failure, -6 end signal, -7 thread, -8 queue
 * lock, -9 processing stage, -10 far-end decoder set. Sorvel_ReadFrame: the frame's length,
 * 0 for nothing or a silence frame, -3 when the frame did not fit (it is lost). */
#ifndef SORVEL_SORVEL_H
#define SORVEL_SORVEL_H

#include <stdint.h>

#define SORVEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TSorvel _TSorvel;

/* Asked once per pass of the capture thread for far-end audio (what the loudspeaker plays):
 * *bytes is the buffer's capacity (64000), *channels 1, *sampleRate the instance's rate,
 * *bitsPerSample 16. Returning 0 says *bytes bytes of 16-bit mono PCM at that rate were
 * written (at most 1600 samples are used); anything else, none this time. */
typedef int (*ReadReverseStreamCallback)(_TSorvel *h, void *buffer, int *bytes, int *channels, int *sampleRate,
                                         int *bitsPerSample, void *user);

/* "v2.0.19.608" */
SORVEL_API const char *Sorvel_GetVersion(void);
/* Reference-counted; pluginDir (NULL, or a directory ending in a path separator) counts at
 * the first start-up only. Always 0. */
SORVEL_API int Sorvel_Startup(const char *pluginDir);
SORVEL_API void Sorvel_Cleanup(void);
/* codecName: "G711A", "G711U", "ADPCM", "AMR", "G711A10", "G711U10", "ADPCM10" (8000 Hz) or
 * "OPUS" (16000 Hz); firstTimestamp: the first frame's timestamp. Every processing component
 * starts on, with an echo delay of 150 ms. */
SORVEL_API int Sorvel_Open(uint16_t pluginCodecId, const char *codecName, uint32_t firstTimestamp, _TSorvel **out);
/* Ends the capture thread (no callback runs after it returns) and discards queued frames.
 * Must not run at the same time as another call on the same handle. */
SORVEL_API void Sorvel_Close(_TSorvel *h);
/* On when enable is 1, off for any other value; 0. */
SORVEL_API int Sorvel_SetEnableAGC(_TSorvel *h, int enable);
SORVEL_API int Sorvel_SetEnableAEC(_TSorvel *h, int enable);
SORVEL_API int Sorvel_SetEnableNS(_TSorvel *h, int enable);
SORVEL_API int Sorvel_SetEnableVAD(_TSorvel *h, int enable);
/* The echo canceller's delay between the far end and the microphone, in ms; 0. */
SORVEL_API int Sorvel_SetDelayOfAEC(_TSorvel *h, int ms);
/* Used from the capture thread's next pass; NULL stops the calls. 0. */
SORVEL_API int Sorvel_SetReadReverseStreamCallback(_TSorvel *h, ReadReverseStreamCallback cb, void *user);
/* Decodes one media audio frame as far-end audio for the next processed packet; 0. */
SORVEL_API int Sorvel_WriteFarFrame(_TSorvel *h, const char *frame, int size);
SORVEL_API int Sorvel_ReadFrame(_TSorvel *h, void *buf, int size);
/* As Sorvel_ReadFrame; *silent is 1 when the frame taken was a silence frame, else 0. */
SORVEL_API int Sorvel_ReadFrame2(_TSorvel *h, void *buf, int size, int *silent);
/* Largest absolute sample of the last processed packet, 0..100. */
SORVEL_API int Sorvel_GetFrameVolume(_TSorvel *h);

#ifdef __cplusplus
}
#endif

#endif
