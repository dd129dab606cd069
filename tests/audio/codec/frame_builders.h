// Frames for the decoder-set tests, made by our encoder or written field by field.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audiocodec/audio_frame_encoder.h"
#include "media/audio_frame.h"
#include "test_media.h"

namespace testframes {

using testmedia::Bytes;
using testmedia::Pcm;

// Every packet of `pcm` encoded with the named built-in codec.
inline std::vector<Bytes> encode_all(const char* name, const Pcm& pcm, std::size_t max_frames = 1000) {
  int per_packet = 0;
  AudioFrameEncoder* enc = AudioFrameEncoder_Create(1, name, 0, &per_packet);
  EXPECT_NE(enc, nullptr) << name;
  std::vector<Bytes> frames;
  if (!enc) return frames;
  const std::size_t samples = static_cast<std::size_t>(per_packet / 2);
  for (std::size_t at = 0; at + samples <= pcm.size() && frames.size() < max_frames; at += samples) {
    Bytes out(4096);
    const int n = AudioFrameEncoder_Encode(enc, pcm.data() + at, per_packet, out.data(), static_cast<int>(out.size()));
    EXPECT_GT(n, 12) << name;
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    frames.push_back(std::move(out));
  }
  AudioFrameEncoder_Delete(enc);
  return frames;
}

// A fixed-form frame with the given head fields and payloads (each sub_frame_size - 4).
inline Bytes fixed_frame(std::uint16_t sub_frame_size, std::uint16_t count, std::uint16_t pcm_bytes, std::uint8_t codec,
                         const std::vector<Bytes>& payloads, std::uint16_t producer = 1) {
  media::AudioFrameHead h;
  h.sub_frame_size = sub_frame_size;
  h.rate_div100 = 80;
  h.sub_frame_count = count;
  h.pcm_bytes_per_sub_frame = pcm_bytes;
  h.producer_id = producer;
  Bytes f(28);
  media::bytes::Writer w(f.data(), f.size());
  media::write_media_frame_head(w, {1, 2, 1});
  media::write_audio_frame_head(w, h);
  for (const Bytes& p : payloads) {
    f.insert(f.end(), {codec, 0, 0, 0});
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

// A variable-form frame, one item per payload.
inline Bytes variable_frame(std::uint16_t pcm_bytes, std::uint8_t codec, const std::vector<Bytes>& payloads,
                            std::uint16_t producer = 1) {
  Bytes f = fixed_frame(1536, 0, pcm_bytes, codec, {}, producer);
  for (const Bytes& p : payloads) {
    const std::size_t l = p.size() + 4;
    f.insert(f.end(), {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8), 0, 0, codec, 0, 0, 0});
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

}  // namespace testframes
