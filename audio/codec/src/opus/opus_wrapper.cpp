/*
 * Wraps libopus in a handle that is either an encoder or a decoder, made by create and freed by
 * destroy. Encoders start tuned for voice with in-band FEC and 5% expected loss, and the set_*
 * calls adjust them later. enc produces a bare Opus packet; enc_ex writes that packet behind an
 * AudioFrameHead, a 4-byte item head and an AudioSubFrameHead, and dec_ex checks that framing
 * before handing the packet to dec. dec compares each frame number with the last one decoded to
 * rebuild up to two lost frames, one call per frame.
 */
#include "opus/opus_wrapper.h"

#include <opus/opus.h>

#include <cstdint>
#include <new>
#include <span>

#include "audiocodec/audio_codec.h"
#include "media/audio_frame.h"

// One handle is one direction: an encoder or a decoder, never both.
struct AudioCodec {
  // Only encoder handles set enc and only decoder handles set dec; destroy frees whichever is
  // non-null.
  OpusEncoder* enc = nullptr;
  OpusDecoder* dec = nullptr;
  int mode = AUDIOCODEC_MODE_ENCODER;
  int sample_rate = 0;
  int channels = 1;
  // The number of the last frame decoded or rebuilt; dec measures each incoming frame number
  // against it.
  std::uint32_t last_frame_no = 0;  // 0: none decoded yet
};

namespace audiocodec::opus {
namespace {

// Everything in front of the packet in an Opus frame body: AudioFrameHead, item head,
// AudioSubFrameHead.
constexpr int kBodyHead =
    static_cast<int>(media::kAudioFrameHeadSize + media::kAudioItemHeadSize + media::kAudioSubFrameHeadSize);
// The item head follows AudioFrameHead directly; its first le16 is the item length that enc_ex
// writes and dec_ex checks.
constexpr int kItemLengthAt = static_cast<int>(media::kAudioFrameHeadSize);
// dec_ex accepts only bodies where this count is 0, the variable-length layout that enc_ex writes.
constexpr int kCountAt = 6;  // sub-frame count inside AudioFrameHead

// Null for a null handle and for a decoder handle, so the setters and enc reject both with -1.
OpusEncoder* encoder_of(AudioCodec* c) { return c ? c->enc : nullptr; }

// The wrapper counts 16-bit samples of all channels; libopus counts per channel.
int samples_per_channel(const AudioCodec* c, int bytes) { return bytes / 2 / c->channels; }

}  // namespace

// Mode is checked first (-2), then out (-1); when libopus fails the half-built handle is freed, -1
// is returned and *out is left untouched.
int create(AudioCodec** out, int sample_rate, int channels, int mode) {
  if (mode != AUDIOCODEC_MODE_ENCODER && mode != AUDIOCODEC_MODE_DECODER) return -2;
  if (!out) return -1;
  auto* c = new (std::nothrow) AudioCodec;
  if (!c) return -1;
  c->mode = mode;
  c->sample_rate = sample_rate;
  c->channels = channels;
  int err = OPUS_OK;
  if (mode == AUDIOCODEC_MODE_ENCODER) {
    c->enc = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err);
    if (err == OPUS_OK && c->enc) {
      // The settings in this order; libopus's answers are not looked at.
      opus_encoder_ctl(c->enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
      opus_encoder_ctl(c->enc, OPUS_SET_BITRATE(OPUS_AUTO));
      opus_encoder_ctl(c->enc, OPUS_SET_VBR(1));
      opus_encoder_ctl(c->enc, OPUS_SET_VBR_CONSTRAINT(0));
      opus_encoder_ctl(c->enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
      opus_encoder_ctl(c->enc, OPUS_SET_COMPLEXITY(10));
      opus_encoder_ctl(c->enc, OPUS_SET_INBAND_FEC(1));
      opus_encoder_ctl(c->enc, OPUS_SET_FORCE_CHANNELS(channels));
      // The frame duration follows the sample count passed to each opus_encode call.
      opus_encoder_ctl(c->enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_ARG));
      opus_encoder_ctl(c->enc, OPUS_SET_LSB_DEPTH(16));
      // libopus only adds in-band FEC data when the expected loss is non-zero; set_loss_rate
      // changes this later.
      opus_encoder_ctl(c->enc, OPUS_SET_PACKET_LOSS_PERC(5));
    }
  } else {
    c->dec = opus_decoder_create(sample_rate, channels, &err);
  }
  // Both err and the pointers are tested, since the decoder branch has no null check of its own.
  if (err != OPUS_OK || (!c->enc && !c->dec)) {
    destroy(c);
    return -1;
  }
  *out = c;
  return 0;
}

void destroy(AudioCodec* c) {
  if (!c) return;
  if (c->enc) opus_encoder_destroy(c->enc);
  if (c->dec) opus_decoder_destroy(c->dec);
  delete c;
}

// Only the frame number is forgotten, so the next dec decodes normally whatever frameNo it
// carries; the libopus state is kept.
int reset(AudioCodec* c) {
  if (!c) return -1;
  c->last_frame_no = 0;
  return 0;
}

int set_loss_rate(AudioCodec* c, int percent) {
  if (!encoder_of(c)) return -1;
  opus_encoder_ctl(c->enc, OPUS_SET_PACKET_LOSS_PERC(percent));
  return 0;
}

int set_bit_rate(AudioCodec* c, int bits_per_second) {
  if (!encoder_of(c)) return -1;
  opus_encoder_ctl(c->enc, OPUS_SET_BITRATE(bits_per_second));
  return 0;
}

int set_band_width(AudioCodec* c, int bandwidth) {
  if (!encoder_of(c)) return -1;
  opus_encoder_ctl(c->enc, OPUS_SET_BANDWIDTH(bandwidth));
  return 0;
}

// Missing buffers or non-positive sizes take the same -3 path as a libopus failure, with
// *in_out_size set to 0. E.g. 20 ms mono at 16 kHz is 640 bytes, passed as 320 samples per
// channel.
int enc(AudioCodec* c, const short* pcm, int bytes, unsigned char* out, int* in_out_size) {
  if (!encoder_of(c) || !in_out_size) return -1;
  const int n = (pcm && out && bytes > 0 && *in_out_size > 0)
                    ? opus_encode(c->enc, pcm, samples_per_channel(c, bytes), out, *in_out_size)
                    : OPUS_BAD_ARG;
  if (n < 0) {
    *in_out_size = 0;
    return -3;
  }
  *in_out_size = n;
  return 0;
}

int enc_ex(AudioCodec* c, const short* pcm, int bytes, unsigned char* out, int* in_out_size) {
  if (!encoder_of(c) || !in_out_size) {
    if (in_out_size) *in_out_size = 0;
    return -1;
  }
  // No room for a packet behind the 24 bytes of heads: refused before libopus runs.
  if (*in_out_size <= kBodyHead || !out) {
    *in_out_size = 0;
    return -3;
  }
  // The packet is encoded straight into out behind the heads, which are written in front
  // afterwards, so nothing is copied. E.g. a capacity of 1000 leaves 976 bytes for libopus.
  int packet = *in_out_size - kBodyHead;
  if (enc(c, pcm, bytes, out + kBodyHead, &packet) != 0) {
    *in_out_size = 0;
    return -3;
  }
  media::AudioFrameHead head;
  head.sub_frame_size = media::kOpusSubFrameSizeField;
  head.channels = static_cast<std::uint8_t>(c->channels);
  head.bits_per_sample = 16;
  head.rate_div100 = static_cast<std::uint16_t>(c->sample_rate / 100);
  // Count 0 marks the variable-length layout that is read item by item on the decoding side.
  head.sub_frame_count = 0;
  head.producer_id = 1;
  head.pcm_bytes_per_sub_frame = static_cast<std::uint16_t>(bytes);
  // The volume byte is taken from all bytes/2 samples of the input.
  head.volume = media::audio_volume_byte(std::span<const std::int16_t>(pcm, static_cast<std::size_t>(bytes / 2)));
  media::bytes::Writer w(out, kBodyHead);
  media::write_audio_frame_head(w, head);
  // The length covers the sub-frame head and the packet but not the 4-byte item head itself.
  w.le16(static_cast<std::uint16_t>(packet + media::kAudioSubFrameHeadSize));  // item length
  w.le16(0);
  media::write_audio_sub_frame_head(w, {static_cast<std::uint8_t>(media::AudioCodecType::OPUS)});
  *in_out_size = packet + kBodyHead;
  return 0;
}

// Returns 0 for a normal decode, 1 for a rebuilt frame, -2 when a rebuilt frame would not fit, -3
// on a libopus error.
int dec(AudioCodec* c, const unsigned char* packet, int len, int frame_no, short* out, int* in_out_bytes) {
  if (!c || !c->dec || !out || !in_out_bytes) return -1;
  const int capacity = *in_out_bytes;
  // Widened to 64 bits from unsigned values, so a wrapped or older frame number gives a gap other
  // than 2 or 3. E.g. last 10 and frame 12 give gap 2.
  const std::int64_t gap = static_cast<std::int64_t>(static_cast<std::uint32_t>(frame_no)) - c->last_frame_no;
  if ((gap == 2 || gap == 3) && c->last_frame_no != 0) {
    // One or two packets were lost: rebuild the one before this packet from its forward
    // error correction data (gap 2), or conceal one without data (gap 3). The caller
    // plays it and calls again with the same packet.
    opus_int32 duration = 0;
    opus_decoder_ctl(c->dec, OPUS_GET_LAST_PACKET_DURATION(&duration));
    // duration is samples per channel: 960 stereo samples need 3840 bytes. On -2 *in_out_bytes
    // keeps the capacity.
    if (std::int64_t{duration} * 2 * c->channels > capacity) return -2;
    const int n = gap == 2 ? opus_decode(c->dec, packet, len, out, duration, 1)
                           : opus_decode(c->dec, nullptr, 0, out, duration, 0);
    if (n < 0) {
      *in_out_bytes = 0;
      return -3;
    }
    // Advancing by one makes the repeated call see the next gap. E.g. last 10, frame 13: gap 3
    // conceals frame 11, gap 2 rebuilds 12 by FEC, gap 1 decodes 13 normally.
    if (n > 0) ++c->last_frame_no;
    *in_out_bytes = n * 2 * c->channels;
    return 1;
  }
  // Gaps of 1, 0, above 3 or backwards, and the first packet after create or reset, decode
  // normally with no recovery. The capacity becomes samples per channel, or 0 when it is not
  // positive.
  const int n = opus_decode(c->dec, packet, len, out, capacity > 0 ? samples_per_channel(c, capacity) : 0, 0);
  if (n < 0) {
    *in_out_bytes = 0;
    return -3;
  }
  // A call that yields no samples leaves the frame number unchanged.
  if (n > 0) c->last_frame_no = static_cast<std::uint32_t>(frame_no);
  *in_out_bytes = n * 2 * c->channels;
  return 0;
}

// -4 covers a body that is too short, has a fixed sub-frame count, or whose item length disagrees
// with its size.
int dec_ex(AudioCodec* c, const unsigned char* data, int size, int frame_no, short* out, int* in_out_bytes) {
  if (!c || !c->dec) return -1;
  if (!data || size <= kBodyHead || media::bytes::get_le16(data + kCountAt) != 0) return -4;
  // Read as signed 16-bit, so the top bit set makes it negative and fails the next check.
  const int item_length = static_cast<std::int16_t>(media::bytes::get_le16(data + kItemLengthAt));
  // enc_ex writes packet plus 4 as the item length and packet plus 24 as the size, so a valid body
  // has item length equal to size minus 20.
  if (item_length != size - 20) return -4;
  return dec(c, data + kBodyHead, item_length - static_cast<int>(media::kAudioSubFrameHeadSize), frame_no, out,
             in_out_bytes);
}

}  // namespace audiocodec::opus
