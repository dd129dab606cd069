#include <algorithm>

#include "audiodev/audio_device.h"

namespace audiodev {

std::string device_name(int device_id) {
  if (device_id < 0) return kDefaultDevice;
  return "plughw:" + std::to_string(device_id) + ",0";
}

void apply_volume(std::span<std::int16_t> samples, unsigned channels, Volume v) {
  if (v.left == 0xFFFF && (channels < 2 || v.right == 0xFFFF)) return;
  const std::int32_t gain[2] = {v.left, channels < 2 ? v.left : v.right};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Only the first two channels have a volume of their own; others follow the right.
    std::int32_t g = gain[std::min<std::size_t>(i % std::max(channels, 1u), 1)];
    samples[i] = static_cast<std::int16_t>(samples[i] * g / 0xFFFF);
  }
}

}  // namespace audiodev
