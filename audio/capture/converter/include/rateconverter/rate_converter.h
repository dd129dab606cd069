/* The sample-rate converter of the capturers: takes the device's 16-bit PCM (one or two
 * channels, any of the supported rates), resamples it by a fixed rational factor with its
 * own polyphase filter, maps channels and hands out blocks of a fixed duration. Not
 * exported.
 *
 * Supported pairs (input → output): 44100 → 48000, 8000 → 48000, 16000 → 48000,
 * 32000 → 48000, 48000 → 8000, 48000 → 32000, 44100 → 8000, 44100 → 16000, and any rate
 * to itself (no filtering). Two-channel input going to one channel keeps its left samples
 * before it is resampled. Input is filtered as it comes, at most 10 ms at a time: a block
 * is ready as soon as the input covering it has been pushed. */
#ifndef RATECONVERTER_RATE_CONVERTER_H
#define RATECONVERTER_RATE_CONVERTER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RateConverter RateConverter;

/* 0; -1 a side is not 2 bytes per sample; -2 a side has no channel or more than 2;
 * -3 an unsupported pair, a filter that cannot be designed, or a block that is not at least
 * one sample or does not fit the output buffer. Output blocks are
 * outRate / 1000 × blockMs × 2 × outChannels bytes. */
int RateConverter_Create(RateConverter **out, int inChannels, int inBytesPerSample, int inRate, int outChannels,
                         int outBytesPerSample, int outRate, int blockMs);
void RateConverter_Destroy(RateConverter *converter);
/* 0; -1 without converter or data; -2 (equal rates) or -3 (resampling) when what the data
 * turns into does not fit the output buffer (4 MiB): nothing of the push is taken. */
int RateConverter_Push(RateConverter *converter, const void *data, int bytes);
/* 0 with *bytes = one output block; 1 when less than a block is ready; -2 when *bytes is
 * smaller than a block (nothing is taken); -1 without converter. */
int RateConverter_Pull(RateConverter *converter, void *out, int *bytes);

#ifdef __cplusplus
}

namespace rateconv {
class ResamplerFilter;
/* The converter's filter (null for equal rates), for tests and benchmarks. */
ResamplerFilter *filter_of(RateConverter *converter);
}  // namespace rateconv
#endif

#endif
