/*
 * Keeps a ring of the last `window` values and their running sum, so each Add costs one
 * subtraction and one addition. The first value fills the whole ring.
 */
#include <algorithm>

#include "audioplayer/audio_player.h"

void MovingAverage::Init(int window) {
  window_ = std::clamp(window, 1, kMaxWindow);
  sum_ = 0;
  index_ = 0;
  first_ = true;
}

int MovingAverage::Add(int value) {
  if (first_) {
    std::fill_n(values_.begin(), window_, value);
    sum_ = value * window_;
    index_ = 0;
    first_ = false;
    return value;
  }
  sum_ = sum_ - values_[index_] + value;
  values_[index_] = value;
  index_ = (index_ + 1) % window_;
  return sum_ / window_;
}
