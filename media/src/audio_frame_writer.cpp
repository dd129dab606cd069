/*
 * Builds an audio frame in the fixed or the variable form from the two heads, one codec for every
 * sub-frame, and its payloads; both return the frame length, or -1 on a bad payload or when out is
 * too small.
 */
#include "media/audio_frame.h"

namespace media {

int write_fixed_audio_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const AudioFrameHead& head,
                            std::uint8_t codec, std::span<const std::span<const std::uint8_t>> payloads) {
  if (head.sub_frame_size < kAudioSubFrameHeadSize || payloads.empty() || payloads.size() > 0xFFFF) return -1;
  AudioFrameHead h = head;
  // The caller's count is replaced by the number of payloads.
  h.sub_frame_count = static_cast<std::uint16_t>(payloads.size());
  bytes::Writer w(out);
  write_media_frame_head(w, media);
  write_audio_frame_head(w, h);
  for (const auto& p : payloads) {
    // Every payload must fill its sub-frame exactly; returning here leaves the bytes already
    // written in out.
    if (p.size() != h.sub_frame_size - kAudioSubFrameHeadSize) return -1;
    write_audio_sub_frame_head(w, {codec});
    w.bytes(p);
  }
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int write_variable_audio_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const AudioFrameHead& head,
                               std::uint8_t codec, std::span<const std::span<const std::uint8_t>> payloads) {
  if (payloads.empty()) return -1;
  AudioFrameHead h = head;
  h.sub_frame_count = 0;
  bytes::Writer w(out);
  write_media_frame_head(w, media);
  write_audio_frame_head(w, h);
  for (const auto& p : payloads) {
    // L is 16 bits and includes the sub-frame head, so a payload is capped at 0xFFFF less that
    // head.
    if (p.size() > 0xFFFF - kAudioSubFrameHeadSize) return -1;
    w.le16(static_cast<std::uint16_t>(kAudioSubFrameHeadSize + p.size()));  // item length L
    w.le16(0);                                                              // reserved
    write_audio_sub_frame_head(w, {codec});
    w.bytes(p);
  }
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

}  // namespace media
