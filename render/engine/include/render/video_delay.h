// The delay from one picture to the next (CalcVideoDelay). Two ways of pacing:
// - playback (play mode 0): the timestamps' interval scaled by the speed exponent
//   (2^n times faster for n > 0, slower for n < 0);
// - real time (play mode 1): the interval stretched or shrunk so that the queued video
//   stays near the buffer time, or, while audio plays in sync, so that video follows the
//   audio clock.
#pragma once

#include <cstdint>

namespace render {

inline constexpr int kPlayModePlayback = 0;
inline constexpr int kPlayModeRealTime = 1;

// What the calculation reads of the instance, taken at one moment.
struct DelayInputs {
  int play_mode = kPlayModeRealTime;
  int speed = 0;
  bool sync = false;
  int buffer_time = 0;
  std::uint32_t now = 0;  // ms tick
  bool played_audio = false;
  std::uint32_t last_audio_tick = 0;  // tick when audio was last played
  double frames_last_second = 0;
  bool wait_flag = false;           // audio is waiting for video
  std::uint32_t last_video_ts = 0;  // last played timestamps (ms)
  std::uint32_t last_audio_ts = 0;
  std::uint32_t newest_audio_ts = 0;  // newest pumped audio timestamp
};

// interval: ms to the next picture by the timestamps; queued_span: ms of video queued
// behind the last played picture. Returns the delay in ms, 1..1000.
int calc_video_delay(int interval, int queued_span, const DelayInputs& in);

// Difference of two wrapping ms timestamps, a - b.
inline int ts_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace render
