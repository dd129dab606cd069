// GPS frames: MediaFrameHead (12 bytes) + GPSFrameHead (32 bytes), no payload. A data
// channel sends them raw, without the MediaFrameHead, so the 32-byte head is what travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/bytes.h"
#include "media/media_frame_head.h"

namespace media {

inline constexpr std::size_t kGPSFrameHeadSize = 32;
inline constexpr std::size_t kGPSFrameSize = kMediaFrameHeadSize + kGPSFrameHeadSize;  // 44

struct GPSFrameHead {
  std::uint32_t fix_time = 0;  // seconds since 1970, low 32 bits
  std::int32_t longitude = 0;  // degrees x 10 000 000
  std::int32_t latitude = 0;   // degrees x 10 000 000
  std::uint16_t bearing = 0;   // degrees x 100
  std::uint16_t speed = 0;     // caller's unit x 10
  std::int16_t altitude = 0;   // caller's unit
  std::uint8_t type = 0;       // caller's type value
  float distance = 0;          // metres since the previous frame sent
};

// What the caller of the GPS writer gives.
struct GpsFix {
  double longitude = 0;
  double latitude = 0;
  double bearing = 0;
  double speed = 0;
  double altitude = 0;
  int type = 0;
};

// Scales and truncates toward zero, then keeps the low bits as the field's width
// does; a value that is not a number gives 0.
GPSFrameHead make_gps_frame_head(std::uint32_t fix_time, const GpsFix& fix, float distance);

bool write_gps_frame_head(bytes::Writer& w, const GPSFrameHead& h);
bool read_gps_frame_head(bytes::Reader& r, GPSFrameHead& h);
// 44 or -3 when `out` is too small.
int write_gps_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const GPSFrameHead& head);
// 0, or -1 when the frame is shorter than 44 bytes.
int read_gps_frame(std::span<const std::uint8_t> frame, MediaFrameHead& media, GPSFrameHead& head);
// The raw payload as it travels (the frame without its MediaFrameHead): 0 or -1.
int read_gps_payload(std::span<const std::uint8_t> payload, GPSFrameHead& head);

// Distance accumulator and rate limit of the producer's GPS writer. Ticks are the
// monotonic millisecond tick (u32, wrapping).
class GpsSender {
 public:
  using DistanceFn = double (*)(double lat1, double lon1, double lat2, double lon2);

  GpsSender(std::uint32_t created_tick, int cycle_seconds, DistanceFn distance)
      : last_sent_(created_tick), cycle_seconds_(cycle_seconds), distance_fn_(distance) {}

  void set_cycle(int seconds) { cycle_seconds_ = seconds; }
  int cycle() const { return cycle_seconds_; }

  // Adds the way from the previous fix (also on calls that are dropped), keeps this fix
  // and applies the rate limit: true when a frame is due, the last-sent tick then
  // becoming now; false when the call is dropped.
  bool offer(double latitude, double longitude, std::uint32_t now_tick);

  // Builds the 44-byte frame with the distance so far, which starts again from 0.
  int build(std::span<std::uint8_t> out, std::uint32_t seconds, std::uint32_t fix_time, const GpsFix& fix);

  float distance() const { return distance_; }

 private:
  std::uint32_t last_sent_;
  int cycle_seconds_;
  DistanceFn distance_fn_;
  bool have_prev_ = false;
  double prev_lat_ = 0, prev_lon_ = 0;
  float distance_ = 0;
};

}  // namespace media
