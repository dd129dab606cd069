// The bytes of media that the plays of the whole process hold for their readers: queued,
// being sent, and kept in their pools for the next pictures. One total for every session,
// so that readers that never read cannot make the gateway hold pictures without end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace gw {

class PlayBudget {
 public:
  // Beside the HTTP kit's own total of buffered request and reply bytes.
  static constexpr std::size_t kTotalBytes = 256 * 1024 * 1024;

  explicit PlayBudget(std::size_t total = kTotalBytes) : total_(total) {}
  PlayBudget(const PlayBudget&) = delete;
  PlayBudget& operator=(const PlayBudget&) = delete;

  // Any thread.
  void add(std::size_t bytes) {
    const std::size_t now = held_.fetch_add(bytes) + bytes;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void release(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }
  std::size_t total() const { return total_; }
  bool over() const { return held_.load() > total_; }
  // The most held since the last call, which starts a new watch from what is held now.
  std::size_t take_peak() { return std::max(peak_.exchange(held_.load()), held_.load()); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace gw
