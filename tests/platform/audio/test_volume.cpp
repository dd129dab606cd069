// The software volume and the device names.
#include <gtest/gtest.h>

#include <vector>

#include "audiodev/audio_device.h"

using audiodev::Volume;

// The expected values pin the scaling: at 0x8000 the sample 32767 becomes 16383 and -32768 becomes
// -16384, while 0xFFFF leaves both extremes exactly as they were.
TEST(AudioVolume, ScalesEachSideOfTheStream) {
  struct Case {
    const char* what;
    unsigned channels;
    Volume v;
    std::vector<std::int16_t> in, out;
  } cases[] = {
      {"full volume leaves samples alone", 2, {0xFFFF, 0xFFFF}, {32767, -32768, 5, -5}, {32767, -32768, 5, -5}},
      {"half on both sides", 2, {0x8000, 0x8000}, {32767, -32768, 1000, -1000}, {16383, -16384, 500, -500}},
      {"left silent, right full", 2, {0, 0xFFFF}, {1000, 1000, -7, -7}, {0, 1000, 0, -7}},
      {"mono follows the left value", 1, {0x4000, 0xFFFF}, {4000, -4000}, {1000, -1000}},
  };
  // Each case scales a copy, so the table's input stays as it was written.
  for (auto& c : cases) {
    std::vector<std::int16_t> s = c.in;
    // With one channel every sample takes the left value: 0x4000 turns 4000 into 1000, and the
    // right value is ignored.
    audiodev::apply_volume(s, c.channels, c.v);
    EXPECT_EQ(s, c.out) << c.what;
  }
}

// A card index n gives "plughw:n,0", device 0 of that card through ALSA's plug layer; -1 gives
// "default".
TEST(AudioVolume, DeviceNames) {
  EXPECT_EQ(audiodev::device_name(-1), "default");
  EXPECT_EQ(audiodev::device_name(0), "plughw:0,0");
  EXPECT_EQ(audiodev::device_name(2), "plughw:2,0");
}
