#include "render/video_delay.h"

#include <algorithm>
#include <cstdlib>

namespace render {

namespace {

constexpr int kMaxDelay = 1000;
constexpr int kAdjustCap = 1100;

// Shrinks the interval when the error is positive (too much queued, or video behind the
// audio) and stretches it when negative, by gain * error / window, never below a tenth.
int adjust(double window, double gain, int interval, int error) {
  const double factor = std::max(0.1, 1.0 - error / window * gain);
  return static_cast<int>(std::min(interval, kAdjustCap) * factor);
}

bool audio_locked(const DelayInputs& in) {
  const bool audio_recent = in.played_audio && ts_diff(in.now, in.last_audio_tick) < 200;
  return (audio_recent && in.frames_last_second > 1 && in.sync) || in.wait_flag;
}

}  // namespace

int calc_video_delay(int interval, int queued_span, const DelayInputs& in) {
  if (interval <= 0) interval = 1;
  long long delay;
  if (in.play_mode == kPlayModePlayback) {
    delay = interval;
    if (in.speed > 0) {
      delay = in.speed >= 31 ? 0 : delay >> in.speed;
      if (delay == 0) delay = 1;
    } else if (in.speed < 0) {
      // Stop doubling once past the cap: large exponents must not overflow.
      for (int n = in.speed; n < 0 && delay <= kMaxDelay; ++n) delay *= 2;
    }
    delay = std::min<long long>(delay, kMaxDelay);
  } else if (audio_locked(in)) {
    const int d = ts_diff(in.last_video_ts, in.last_audio_ts);
    const int audio_span = std::max(0, ts_diff(in.newest_audio_ts, in.last_audio_ts));
    if (d > 0 && audio_span > 200 && std::abs(d) < 200) {
      delay = static_cast<long long>(interval * 0.975);
    } else {
      delay = adjust(200, 0.2, interval, -d);
    }
  } else {
    delay = adjust(3000, 0.2, interval, queued_span - in.buffer_time);
  }
  if (delay <= 0) delay = 1;
  return static_cast<int>(std::min<long long>(delay, kMaxDelay));
}

}  // namespace render
