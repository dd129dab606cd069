#include "media/audio_frame.h"

namespace media {

bool write_audio_frame_head(bytes::Writer& w, const AudioFrameHead& h) {
  w.le16(h.sub_frame_size);           // 12: bytes of one sub-frame with its head
  w.u8(h.channels);                   // 14: channels
  w.u8(h.bits_per_sample);            // 15: bits per sample
  w.le16(h.rate_div100);              // 16: sample rate / 100
  w.le16(h.sub_frame_count);          // 18: sub-frames; 0 selects the variable form
  w.le16(h.producer_id);              // 20: producer (plug-in) id
  w.le16(h.pcm_bytes_per_sub_frame);  // 22: decoded bytes per sub-frame
  w.u8(h.volume);                     // 24: volume byte
  w.zeros(3);                         // 25: reserved
  return w.ok();
}

bool read_audio_frame_head(bytes::Reader& r, AudioFrameHead& h) {
  r.le16(h.sub_frame_size);
  r.u8(h.channels);
  r.u8(h.bits_per_sample);
  r.le16(h.rate_div100);
  r.le16(h.sub_frame_count);
  r.le16(h.producer_id);
  r.le16(h.pcm_bytes_per_sub_frame);
  r.u8(h.volume);
  r.skip(3);
  return r.ok();
}

bool write_audio_sub_frame_head(bytes::Writer& w, const AudioSubFrameHead& h) {
  w.u8(h.codec);  // 0: AudioCodecType
  w.zeros(3);     // 1: reserved
  return w.ok();
}

bool read_audio_sub_frame_head(bytes::Reader& r, AudioSubFrameHead& h) {
  r.u8(h.codec);
  r.skip(3);
  return r.ok();
}

bool write_voice_frame_head(bytes::Writer& w, const VoiceFrameHead& h) {
  w.le16(h.tag);    // 0: 0x0100
  w.le16(h.words);  // 2: coded data length in 16-bit words
  return w.ok();
}

bool read_voice_frame_head(bytes::Reader& r, VoiceFrameHead& h) {
  r.le16(h.tag);
  r.le16(h.words);
  return r.ok();
}

std::optional<std::span<const std::uint8_t>> read_voice_frame(std::span<const std::uint8_t> payload,
                                                              VoiceFrameHead* head) {
  bytes::Reader r(payload);
  VoiceFrameHead h;
  std::span<const std::uint8_t> coded;
  if (!read_voice_frame_head(r, h) || h.tag != kVoiceFrameTag || !r.bytes(coded, static_cast<std::size_t>(h.words) * 2))
    return std::nullopt;
  if (head) *head = h;
  return coded;
}

}  // namespace media
