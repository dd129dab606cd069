/*
 * Builds and reads voice frames: a VoiceFrameHead whose word count covers the coded bytes, then
 * either G.711 bytes (one per sample) or one DVI4 block. Encoding carries the DVI4 state from
 * frame to frame. Decoding builds a fresh state from each block's head and pads the output with
 * silence.
 */
#include "voice/voice_codec.h"

#include <algorithm>

#include "media/audio_frame.h"
#include "voice/g711.h"

namespace audiocodec::voice {

using media::kVoiceFrameHeadSize;

std::size_t VoiceCodec::frame_bytes(Mode mode, std::size_t samples) {
  // For 480 samples, DVI4 takes 4 + (4 + 240) = 248 bytes and G.711 takes 4 + 480.
  const std::size_t coded = mode == Mode::DVI4 ? ima::kBlockHeadSize + (samples + 1) / 2 : samples;
  return kVoiceFrameHeadSize + coded;
}

std::size_t VoiceCodec::encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) {
  const std::size_t total = frame_bytes(mode_, pcm.size());
  if (out.size() < total) return 0;
  media::bytes::Writer w(out.data(), kVoiceFrameHeadSize);
  media::write_voice_frame_head(w,
                                {media::kVoiceFrameTag, static_cast<std::uint16_t>((total - kVoiceFrameHeadSize) / 2)});
  std::uint8_t* coded = out.data() + kVoiceFrameHeadSize;
  switch (mode_) {
    case Mode::G711A:
      for (std::size_t i = 0; i < pcm.size(); ++i) coded[i] = g711::alaw_encode(pcm[i]);
      break;
    case Mode::G711U:
      for (std::size_t i = 0; i < pcm.size(); ++i) coded[i] = g711::ulaw_encode(pcm[i]);
      break;
    case Mode::DVI4:
      ima::encode_block(ima_, pcm.data(), pcm.size(), coded);
      break;
  }
  return total;
}

void VoiceCodec::decode(std::span<const std::uint8_t> payload, std::span<std::int16_t> out) const {
  std::size_t n = 0;
  media::bytes::Reader r(payload);
  media::VoiceFrameHead head;
  if (media::read_voice_frame_head(r, head) && head.tag == media::kVoiceFrameTag) {
    // The coded bytes that both the payload holds and the head announces.
    const std::size_t coded = std::min(r.remaining(), std::size_t{head.words} * 2);
    const std::uint8_t* data = payload.data() + kVoiceFrameHeadSize;
    if (mode_ == Mode::DVI4) {
      if (coded >= ima::kBlockHeadSize) {
        // Each coded byte after the block head holds two samples: 244 coded bytes give 480
        // samples, or fewer when out is shorter.
        n = std::min((coded - ima::kBlockHeadSize) * 2, out.size());
        ima::decode_block(data, n, out.data());
      }
    } else {
      n = std::min(coded, out.size());
      if (mode_ == Mode::G711A)
        for (std::size_t i = 0; i < n; ++i) out[i] = g711::alaw_decode(data[i]);
      else
        for (std::size_t i = 0; i < n; ++i) out[i] = g711::ulaw_decode(data[i]);
    }
  }
  // Whatever was not decoded becomes zeros, which is all of out when the head cannot be read or
  // its tag differs.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
}

}  // namespace audiocodec::voice
