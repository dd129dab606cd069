/* The decoder set: one media audio frame in, 16-bit mono PCM out, with the built-in
 * codecs or, in plug-in mode, through decoder plug-ins chosen by the frame's producer id.
 * Start-up state (count, plug-in mode, plug-in directory) belongs to each library that
 * carries this code: every copy has its own. Not exported. */
#ifndef AUDIOCODEC_AUDIO_FRAME_DECODER_H
#define AUDIOCODEC_AUDIO_FRAME_DECODER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AudioFrameDecoder AudioFrameDecoder;

/* Counts up; the first start-up that names an existing directory (with a trailing path
 * separator, at most 255 characters) switches decoding to plug-ins for good. */
void AudioFrameDecoder_Startup(const char *pluginDir);
void AudioFrameDecoder_Cleanup(void);
AudioFrameDecoder *AudioFrameDecoder_Create(void);
void AudioFrameDecoder_Delete(AudioFrameDecoder *set);
/* Bytes of PCM (>= 1) with *pcm pointing into the set's buffer (valid until the next
 * decode or the deletion); 0 or negative when nothing was decoded. speed: 0 normal,
 * 1 stretch, 2 shrink, 11 and above drop sub-frames. */
int AudioFrameDecoder_Decode(AudioFrameDecoder *set, const void *frame, int size, int speed, short **pcm);

#ifdef __cplusplus
}
#endif

#endif
