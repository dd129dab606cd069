/* AAC-LC decoder for codec 6 sub-frames: ADTS or ADIF transport, one raw data block per
 * call, mono or stereo, 16-bit output. Internal to the libraries that carry the audio
 * codec library (not exported). */
#ifndef AUDIOCODEC_AAC_DECODER_H
#define AUDIOCODEC_AAC_DECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AacDecoder AacDecoder;

enum {
  AAC_ERR_INPUT = -1,    /* not enough input, no sync word, bits ran out */
  AAC_ERR_STATE = -2,    /* no state */
  AAC_ERR_ADTS = -3,     /* invalid ADTS header */
  AAC_ERR_ADIF = -4,     /* invalid ADIF header */
  AAC_ERR_IMPLICIT = -7, /* channel configuration 0 and no channel found */
  AAC_ERR_ELEMENT = -8,  /* a syntax element failed (any failure of the spectral decoder) */
  AAC_ERR_CHANNELS = -15 /* channel count outside 1..2 */
};

/* Indices of the frame format record. */
enum {
  AAC_INFO_BITRATE,
  AAC_INFO_CHANNELS,
  AAC_INFO_CORE_RATE,
  AAC_INFO_OUTPUT_RATE,
  AAC_INFO_BITS,
  AAC_INFO_OUTPUT_SAMPLES,
  AAC_INFO_PROFILE,
  AAC_INFO_TNS_USED,
  AAC_INFO_PNS_USED,
  AAC_INFO_COUNT
};

AacDecoder *AacDecoder_Create(void);
void AacDecoder_Destroy(AacDecoder *decoder);
/* Offset of the first 0xFF followed by a byte whose top four bits are set; -1 when none
 * or n - 1 is below 1. */
int AacDecoder_FindAdtsSync(const uint8_t *bytes, int n);
/* The record of the last decoded block; all zeros for NULL. */
void AacDecoder_GetFrameFormat(AacDecoder *decoder, uint32_t info[AAC_INFO_COUNT]);
/* Decodes one raw data block into out (channels x 1024 samples, interleaved) and moves
 * *in / *bytesLeft past the bytes it took: 0 or a negative code; an error moves nothing. */
int AacDecoder_DecodeFrame(AacDecoder *decoder, const uint8_t **in, int *bytesLeft, short *out);

#ifdef __cplusplus
}
#endif

#endif
