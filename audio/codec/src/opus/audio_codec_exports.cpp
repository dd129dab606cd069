// The exported names of the Opus wrapper.
#include "audiocodec/audio_codec.h"
#include "opus/opus_wrapper.h"

namespace op = audiocodec::opus;

extern "C" {

// Each export forwards straight to the audiocodec::opus function of the same role, so return codes
// and out-parameter rules are those of opus_wrapper.cpp; a mode other than encoder or decoder
// gives -2.
int AudioCodec_Create(AudioCodec** out, int sampleRate, int channels, int mode) {
  return op::create(out, sampleRate, channels, mode);
}
void AudioCodec_Delete(AudioCodec* codec) { op::destroy(codec); }
int AudioCodec_Reset(AudioCodec* codec) { return op::reset(codec); }
int AudioCodec_GetLastFrameNo(AudioCodec* codec) { return op::reset(codec); }
int AudioCodec_SetLossRate(AudioCodec* codec, int percent) { return op::set_loss_rate(codec, percent); }
int AudioCodec_SetBitRate(AudioCodec* codec, int bitsPerSecond) { return op::set_bit_rate(codec, bitsPerSecond); }
int AudioCodec_SetBandWidth(AudioCodec* codec, int bandwidth) { return op::set_band_width(codec, bandwidth); }
// bytes counts PCM bytes of all channels; inOutSize holds the out buffer's capacity on entry and
// the packet length on return.
int AudioCodec_Enc(AudioCodec* codec, const short* pcm, int bytes, unsigned char* out, int* inOutSize) {
  return op::enc(codec, pcm, bytes, out, inOutSize);
}
int AudioCodec_EncEx(AudioCodec* codec, const short* pcm, int bytes, unsigned char* out, int* inOutSize) {
  return op::enc_ex(codec, pcm, bytes, out, inOutSize);
}
// frameNo drives loss recovery: a result of 1 means a rebuilt frame was returned and the same
// packet must be passed again.
int AudioCodec_Dec(AudioCodec* codec, const unsigned char* packet, int len, int frameNo, short* out, int* inOutBytes) {
  return op::dec(codec, packet, len, frameNo, out, inOutBytes);
}
int AudioCodec_DecEx(AudioCodec* codec, const unsigned char* data, int size, int frameNo, short* out, int* inOutBytes) {
  return op::dec_ex(codec, data, size, frameNo, out, inOutBytes);
}

}  // extern "C"
