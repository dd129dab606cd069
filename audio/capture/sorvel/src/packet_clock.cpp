#include "packet_clock.h"

namespace sorvel {

std::uint32_t PacketClock::next(std::int64_t now_ms, std::uint64_t gaps) {
  const std::int64_t at = anchor_ms_ + samples_ * 1000 / rate_;
  // A stream ahead of the clock (a device clock a little fast) keeps its count: starting
  // anew would date later packets before earlier ones.
  if (!anchored_ || gaps != gaps_ || now_ms - at > kBehindMs) {
    anchored_ = true;
    anchor_ms_ = now_ms;
    samples_ = 0;
    gaps_ = gaps;
  }
  const std::int64_t stamp = anchor_ms_ + samples_ * 1000 / rate_;
  samples_ += packet_samples_;
  return static_cast<std::uint32_t>(stamp);
}

}  // namespace sorvel
