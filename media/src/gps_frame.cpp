/*
 * Packs a GPS fix into the 32-byte head that follows the 12-byte media head, and reads it back.
 * make_gps_frame_head scales the fix to integers. The write and read pair lay the fields out
 * little-endian with reserved gaps. GpsSender decides when a fix is due and adds up the distance
 * travelled since the last frame it built.
 */
#include "media/gps_frame.h"

#include <bit>
#include <cmath>

namespace media {
namespace {

// Truncates toward zero and keeps the low 32 bits, so that out-of-range values wrap as
// the narrow fields below expect instead of being undefined.
std::uint32_t trunc_low32(double v) {
  // NaN and infinities give 0.
  if (!std::isfinite(v)) return 0;
  // The remainder keeps the sign of the input, so it lies strictly within plus or minus 2^32 and
  // fits an int64; the uint32 cast then wraps it, e.g. -1.5 -> -1 -> 0xFFFFFFFF, which reads back
  // as int32 -1.
  const double t = std::fmod(std::trunc(v), 4294967296.0);
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(t));
}

}  // namespace

GPSFrameHead make_gps_frame_head(std::uint32_t fix_time, const GpsFix& fix, float distance) {
  GPSFrameHead h;
  h.fix_time = fix_time;
  // Degrees become units of 1e-7: 12.3456789 -> 123456789.
  h.longitude = static_cast<std::int32_t>(trunc_low32(fix.longitude * 10000000.0));
  h.latitude = static_cast<std::int32_t>(trunc_low32(fix.latitude * 10000000.0));
  h.bearing = static_cast<std::uint16_t>(trunc_low32(fix.bearing * 100.0));
  h.speed = static_cast<std::uint16_t>(trunc_low32(fix.speed * 10.0));
  // Altitude is whole units truncated toward zero and kept to its low 16 bits: -20.7 -> -20 ->
  // 0xFFEC -> int16 -20.
  h.altitude = static_cast<std::int16_t>(static_cast<std::uint16_t>(trunc_low32(fix.altitude)));
  h.type = static_cast<std::uint8_t>(fix.type);
  h.distance = distance;
  return h;
}

bool write_gps_frame_head(bytes::Writer& w, const GPSFrameHead& h) {
  w.le32(h.fix_time);                                // 12: fix time
  w.le32(static_cast<std::uint32_t>(h.longitude));   // 16: longitude x 1e7
  w.le32(static_cast<std::uint32_t>(h.latitude));    // 20: latitude x 1e7
  w.le16(h.bearing);                                 // 24: bearing x 100
  w.le16(h.speed);                                   // 26: speed x 10
  w.le16(static_cast<std::uint16_t>(h.altitude));    // 28: altitude
  w.u8(h.type);                                      // 30: type
  w.zeros(1);                                        // 31: reserved
  w.le16(0);                                         // 32: reserved
  w.le16(0);                                         // 34: reserved
  w.le32(std::bit_cast<std::uint32_t>(h.distance));  // 36: distance, IEEE 754 single
  w.le32(0);                                         // 40: reserved
  // One ok() check after all the fields stands for every write above.
  return w.ok();
}

bool read_gps_frame_head(bytes::Reader& r, GPSFrameHead& h) {
  std::uint32_t lon = 0, lat = 0, dist = 0;
  std::uint16_t alt = 0;
  r.le32(h.fix_time);
  r.le32(lon);
  r.le32(lat);
  r.le16(h.bearing);
  r.le16(h.speed);
  r.le16(alt);
  r.u8(h.type);
  // Skips the reserved bytes 31 to 35, so distance is read from offset 36.
  r.skip(5);
  r.le32(dist);
  r.skip(4);
  // The signed and float fields are stored only past this check, while fix_time, bearing, speed
  // and type were read straight into h.
  if (!r.ok()) return false;
  h.longitude = static_cast<std::int32_t>(lon);
  h.latitude = static_cast<std::int32_t>(lat);
  h.altitude = static_cast<std::int16_t>(alt);
  h.distance = std::bit_cast<float>(dist);
  return true;
}

int write_gps_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const GPSFrameHead& head) {
  bytes::Writer w(out);
  write_media_frame_head(w, media);
  write_gps_frame_head(w, head);
  return w.ok() ? static_cast<int>(w.size()) : -3;
}

int read_gps_frame(std::span<const std::uint8_t> frame, MediaFrameHead& media, GPSFrameHead& head) {
  bytes::Reader r(frame);
  return read_media_frame_head(r, media) && read_gps_frame_head(r, head) ? 0 : -1;
}

int read_gps_payload(std::span<const std::uint8_t> payload, GPSFrameHead& head) {
  bytes::Reader r(payload);
  return read_gps_frame_head(r, head) ? 0 : -1;
}

// Distance accrues between every pair of offered positions, whether or not a frame is sent, and
// only while distance_fn_ is set.
bool GpsSender::offer(double latitude, double longitude, std::uint32_t now_tick) {
  if (have_prev_ && distance_fn_)
    distance_ += static_cast<float>(distance_fn_(prev_lat_, prev_lon_, latitude, longitude));
  prev_lat_ = latitude;
  prev_lon_ = longitude;
  have_prev_ = true;
  // Signed difference so that a wrapped tick still reads as elapsed time.
  const auto elapsed = static_cast<std::int32_t>(now_tick - last_sent_);
  // Ticks are measured against cycle_seconds_ * 1000, and a send is due 300 ticks early: a 5 s
  // cycle sends once 4700 ticks have passed. With last 0xFFFFFF00 and now 0x100 the difference is
  // still 512.
  if (elapsed < std::int64_t{cycle_seconds_} * 1000 - 300) return false;
  last_sent_ = now_tick;
  return true;
}

int GpsSender::build(std::span<std::uint8_t> out, std::uint32_t seconds, std::uint32_t fix_time, const GpsFix& fix) {
  // Every GPS frame gets timestamp 0 and key flag 1.
  const int n = write_gps_frame(out, MediaFrameHead{seconds, 0, 1}, make_gps_frame_head(fix_time, fix, distance_));
  // The distance restarts only when the frame was written; after a -3 it keeps growing into the
  // next frame.
  if (n > 0) distance_ = 0;
  return n;
}

}  // namespace media
