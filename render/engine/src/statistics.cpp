/*
 * Each tick more than a second after the last swaps the counters to zero and feeds them to moving
 * averages of frame and bit rate.
 */
#include "render/statistics.h"

#include <algorithm>
#include <limits>

#include "render/video_delay.h"

namespace render {

MovingAverage::MovingAverage(int n) : values_(static_cast<std::size_t>(std::clamp(n, 1, 1000)), 0) {}

std::int64_t MovingAverage::push(std::int64_t value) {
  // The first value fills every slot, so early averages are not pulled toward zero: with n=4, a
  // first push of 30 returns 30.
  if (!filled_) {
    std::fill(values_.begin(), values_.end(), value);
    filled_ = true;
  } else {
    values_[next_] = value;
  }
  next_ = (next_ + 1) % values_.size();
  std::int64_t sum = 0;
  for (std::int64_t v : values_) sum += v;
  return sum / static_cast<std::int64_t>(values_.size());
}

void Statistics::tick(std::uint32_t now_ms) {
  if (ts_diff(now_ms, last_ms_) <= 1000) return;
  last_ms_ = now_ms;
  const int pictures = pictures_.exchange(0, std::memory_order_relaxed);
  const std::int64_t bits = bits_.exchange(0, std::memory_order_relaxed);
  frames_last_second_.store(pictures, std::memory_order_relaxed);
  frame_rate_.store(static_cast<int>(fps_avg_.push(pictures)), std::memory_order_relaxed);
  const std::int64_t rate = bits_avg_.push(bits);
  bit_rate_.store(static_cast<int>(std::min<std::int64_t>(rate, std::numeric_limits<int>::max())),
                  std::memory_order_relaxed);
}

int Statistics::ms_until_due(std::uint32_t now_ms) const {
  const int since = ts_diff(now_ms, last_ms_);
  // A tick is due once more than 1000 ms have passed, so since=400 gives 601; a negative
  // difference counts as 0.
  return since > 1000 ? 0 : 1001 - std::max(since, 0);
}

}  // namespace render
