// Measured frame rate and bit rate of a render instance: pictures and bits are counted as
// they are played, and once a second the counts go into 5-value moving averages.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace render {

// Mean of the last n values (n at most 1000). The first value fills the whole window, so
// the mean starts at the first measurement rather than climbing from zero.
class MovingAverage {
 public:
  explicit MovingAverage(int n);
  // Adds a value; returns the integer mean of the window.
  std::int64_t push(std::int64_t value);

 private:
  std::vector<std::int64_t> values_;
  std::size_t next_ = 0;
  bool filled_ = false;
};

// Counted on the video step, turned into rates on the audio thread; read by the API.
class Statistics {
 public:
  Statistics() : fps_avg_(5), bits_avg_(5) {}

  void count_picture(std::size_t frame_bytes) {
    pictures_.fetch_add(1, std::memory_order_relaxed);
    bits_.fetch_add(static_cast<std::int64_t>(frame_bytes) * 8, std::memory_order_relaxed);
  }
  // Once more than 1000 ms have passed since the last time: the counts of that second go
  // into the averages and restart. Audio thread only.
  void tick(std::uint32_t now_ms);
  // Milliseconds from `now_ms` until tick() next does its work. Audio thread only.
  int ms_until_due(std::uint32_t now_ms) const;
  void start(std::uint32_t now_ms) { last_ms_ = now_ms; }

  double frames_last_second() const { return frames_last_second_.load(std::memory_order_relaxed); }
  int frame_rate() const { return frame_rate_.load(std::memory_order_relaxed); }
  int bit_rate() const { return bit_rate_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> pictures_{0};
  std::atomic<std::int64_t> bits_{0};
  std::atomic<double> frames_last_second_{0};
  std::atomic<int> frame_rate_{0};
  std::atomic<int> bit_rate_{0};
  // Audio thread only.
  std::uint32_t last_ms_ = 0;
  MovingAverage fps_avg_;
  MovingAverage bits_avg_;
};

}  // namespace render
