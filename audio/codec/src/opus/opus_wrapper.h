// The Opus wrapper's own code. The exported AudioCodec_* calls are thin shims over these,
// and the library's other parts call these directly: a library that carries this code
// never reaches another library's copy through the exported names.
#pragma once

#include <cstdint>

struct AudioCodec;

namespace audiocodec::opus {

int create(AudioCodec** out, int sample_rate, int channels, int mode);
void destroy(AudioCodec* c);
int reset(AudioCodec* c);
int set_loss_rate(AudioCodec* c, int percent);
int set_bit_rate(AudioCodec* c, int bits_per_second);
int set_band_width(AudioCodec* c, int bandwidth);
int enc(AudioCodec* c, const short* pcm, int bytes, unsigned char* out, int* in_out_size);
int enc_ex(AudioCodec* c, const short* pcm, int bytes, unsigned char* out, int* in_out_size);
int dec(AudioCodec* c, const unsigned char* packet, int len, int frame_no, short* out, int* in_out_bytes);
int dec_ex(AudioCodec* c, const unsigned char* data, int size, int frame_no, short* out, int* in_out_bytes);

}  // namespace audiocodec::opus
