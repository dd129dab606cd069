/*
 * Rows of the audio codec values known here, found by value or by name, plus the arithmetic that
 * writers use for a packet's timestamp step and its volume byte.
 */
#include <cstdlib>

#include "media/audio_frame.h"

namespace media {
namespace {

constexpr AudioCodecInfo kCodecs[] = {
    // type                      name       size  pcm  per  rate   variable voice
    {AudioCodecType::ADPCM, "ADPCM", 252, 960, 1, 8000, false, true},
    {AudioCodecType::PCM, nullptr, 0, 0, 0, 0, false, false},
    {AudioCodecType::G711A, "G711A", 488, 960, 1, 8000, false, true},
    {AudioCodecType::G711U, "G711U", 488, 960, 1, 8000, false, true},
    {AudioCodecType::AMR, "AMR", 18, 320, 3, 8000, false, false},
    {AudioCodecType::AAC, nullptr, 0, 2048, 0, 0, true, false},
    {AudioCodecType::ADPCM10, "ADPCM10", 52, 160, 9, 8000, false, true},
    {AudioCodecType::G711A10, "G711A10", 88, 160, 9, 8000, false, true},
    {AudioCodecType::G711U10, "G711U10", 88, 160, 9, 8000, false, true},
    {AudioCodecType::OPUS, "OPUS", 0, 0, 1, 16000, true, false},
};

}  // namespace

const AudioCodecInfo* find_audio_codec(std::uint8_t value) {
  for (const auto& c : kCodecs)
    if (static_cast<std::uint8_t>(c.type) == value) return &c;
  return nullptr;
}

// Rows with a null name (PCM, AAC) are never found by name, only by value.
const AudioCodecInfo* find_audio_codec(std::string_view name) {
  for (const auto& c : kCodecs)
    if (c.name && name == c.name) return &c;
  return nullptr;
}

// Integer division comes before the multiply: 960 bytes give 15 per sub-frame, while 160 bytes
// give 2 (not 2.5), so nine sub-frames step by 18.
std::uint32_t audio_timestamp_step(std::uint32_t pcm_bytes_per_sub_frame, std::uint32_t sub_frames_per_packet) {
  // The step counts 64000ths of the PCM bytes, not milliseconds: 15 per 60-ms packet.
  return pcm_bytes_per_sub_frame * 1000 / 64000 * sub_frames_per_packet;
}

std::uint8_t audio_volume_byte(std::span<const std::int16_t> pcm) {
  int peak = 0;
  for (std::int16_t s : pcm) {
    const int a = std::abs(static_cast<int>(s));
    if (a > peak) peak = a;
  }
  // Dividing by 32 and then capping means any peak of 8160 or more gives 255; an empty span gives
  // 0.
  const int v = peak >> 5;
  return static_cast<std::uint8_t>(v >= 256 ? 255 : v);
}

}  // namespace media
