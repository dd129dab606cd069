// The capture time of each packet the capture thread reads: the first packet's clock time
// plus the samples read since, so that packets read from the device together keep the
// times they were captured at. The count starts anew at the clock's time when the device
// reports lost frames (an overrun) or the stream falls further behind the clock than the
// device can hold, which only lost frames explain.
// Used by the capture thread only.
#pragma once

#include <cstdint>

namespace sorvel {

class PacketClock {
 public:
  // The device's ring holds about a second; a stream this far behind the clock lost frames.
  static constexpr std::int64_t kBehindMs = 2000;

  PacketClock(int rate, int packet_samples) : rate_(rate), packet_samples_(packet_samples) {}

  // The tick count (ms) of the packet just read, now_ms being the clock at the read and
  // gaps the capturer's count of lost-frame events.
  std::uint32_t next(std::int64_t now_ms, std::uint64_t gaps);

 private:
  const int rate_;
  const int packet_samples_;
  bool anchored_ = false;
  std::int64_t anchor_ms_ = 0;
  std::int64_t samples_ = 0;  // read since the anchor, before this packet
  std::uint64_t gaps_ = 0;
};

}  // namespace sorvel
