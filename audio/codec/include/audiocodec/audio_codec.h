/* The Opus wrapper: mono speech at 16 kHz over libopus, with the framing of a packet as
 * the body of a media audio frame and recovery of lost packets from caller-supplied frame
 * numbers. These are the only calls of the audio codec library that the libraries
 * carrying it export (beside their own prefix). Plain C. */
#ifndef AUDIOCODEC_AUDIO_CODEC_H
#define AUDIOCODEC_AUDIO_CODEC_H

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIOCODEC_API __attribute__((visibility("default")))

typedef struct AudioCodec AudioCodec;

enum { AUDIOCODEC_MODE_ENCODER = 0, AUDIOCODEC_MODE_DECODER = 1 };

/* 0; -1 libopus refused; -2 mode not 0 or 1 (nothing created). */
AUDIOCODEC_API int AudioCodec_Create(AudioCodec **out, int sampleRate, int channels, int mode);
AUDIOCODEC_API void AudioCodec_Delete(AudioCodec *codec);
/* Clears the last frame number: 0; -1 for NULL. */
AUDIOCODEC_API int AudioCodec_Reset(AudioCodec *codec);
/* The same operation as AudioCodec_Reset under a second name: it clears, it does not read. */
AUDIOCODEC_API int AudioCodec_GetLastFrameNo(AudioCodec *codec);
/* Encoder setters: 0; -1 without handle or encoder. libopus's answer is not looked at. */
AUDIOCODEC_API int AudioCodec_SetLossRate(AudioCodec *codec, int percent);
AUDIOCODEC_API int AudioCodec_SetBitRate(AudioCodec *codec, int bitsPerSecond);
AUDIOCODEC_API int AudioCodec_SetBandWidth(AudioCodec *codec, int bandwidth);
/* Encodes bytes / 2 samples into at most *inOutSize bytes: 0 with *inOutSize = packet
 * bytes; -1 without handle or encoder; -3 encoding failed (*inOutSize = 0). */
AUDIOCODEC_API int AudioCodec_Enc(AudioCodec *codec, const short *pcm, int bytes, unsigned char *out, int *inOutSize);
/* Writes the body of an Opus media audio frame (everything after the 12-byte media head):
 * 0 with *inOutSize = packet bytes + 24; -1 without handle or encoder; -3 encoding failed
 * or *inOutSize of 24 or less; *inOutSize = 0 on failure. */
AUDIOCODEC_API int AudioCodec_EncEx(AudioCodec *codec, const short *pcm, int bytes, unsigned char *out, int *inOutSize);
/* Decodes one packet into at most *inOutBytes bytes: 0 decoded; 1 a lost frame was filled
 * (call again with the same packet and frame number); -1 without handle or decoder; -2
 * output too small for a recovery; -3 decoding failed. *inOutBytes = the bytes written. */
AUDIOCODEC_API int AudioCodec_Dec(AudioCodec *codec, const unsigned char *packet, int len, int frameNo, short *out,
                                  int *inOutBytes);
/* As AudioCodec_Dec on the packet of an Opus frame body (data at the audio frame head,
 * size counted from there); -4 for a malformed body. */
AUDIOCODEC_API int AudioCodec_DecEx(AudioCodec *codec, const unsigned char *data, int size, int frameNo, short *out,
                                    int *inOutBytes);

#ifdef __cplusplus
}
#endif

#endif
