// Frames for the decode-and-play tests: raw-PCM frames (codec 2, which every decoder set
// passes through byte for byte) whose samples tell the frame's number and average zero, so
// that the player's DC-offset removal leaves them as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "media/audio_frame.h"

namespace tulvar_test {

// Sample i of frame k: +-(k + 1) * 10, alternating, so the mean is 0.
inline short sample_of(int k, int i) { return static_cast<short>((i % 2 ? 1 : -1) * (k + 1) * 10); }

// A fixed-form frame of one raw-PCM sub-frame of `samples` samples at rate_div100 * 100 Hz.
inline std::vector<std::uint8_t> pcm_frame(int k, int samples = 480, std::uint16_t rate_div100 = 80,
                                           std::uint8_t codec = 2) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(samples) * 2);
  for (int i = 0; i < samples; ++i)
    media::bytes::put_le16(payload.data() + 2 * i, static_cast<std::uint16_t>(sample_of(k, i)));
  media::AudioFrameHead head;
  head.sub_frame_size = static_cast<std::uint16_t>(payload.size() + 4);
  head.rate_div100 = rate_div100;
  head.pcm_bytes_per_sub_frame = static_cast<std::uint16_t>(payload.size());
  std::vector<std::uint8_t> frame(28 + 4 + payload.size());
  std::span<const std::uint8_t> parts[] = {payload};
  int n = media::write_fixed_audio_frame(frame, media::MediaFrameHead{0, static_cast<std::uint32_t>(k), 1}, head, codec,
                                         parts);
  frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return frame;
}

// Which frame a decoded block came from (-1: not one of ours).
inline int frame_of(const short* pcm, int samples) {
  if (samples < 2 || pcm[1] <= 0 || pcm[1] % 10 != 0) return -1;
  int k = pcm[1] / 10 - 1;
  for (int i = 0; i < samples; ++i)
    if (pcm[i] != sample_of(k, i)) return -1;
  return k;
}

}  // namespace tulvar_test
