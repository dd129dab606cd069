/*
 * Decides whether a download may grow by checking a remembered statvfs reading, less what the
 * files have added since, against the floor. allows reads again after the interval, once the
 * footprint passes the last reading by a step, or when the estimate drops under the floor. read
 * stores the footprint, the on-disk size and the next step.
 */
#include "download/space_floor.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace gw {

std::optional<SpaceReport> probe_file_system(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_blocks and f_bavail count in f_frsize units; f_bsize is used when that is zero.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return SpaceReport{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

SpaceFloor::SpaceFloor(std::string dir, SpaceProbe probe, std::function<std::uint64_t()> on_disk)
    : dir_(std::move(dir)), probe_(std::move(probe)), on_disk_(std::move(on_disk)) {
  if (!probe_) probe_ = probe_file_system;
}

void SpaceFloor::read(std::uint64_t footprint, std::chrono::steady_clock::time_point now) {
  read_once_ = true;
  read_time_ = now;
  read_at_ = footprint;
  held_on_disk_ = on_disk_ ? on_disk_() : 0;
  const std::optional<SpaceReport> r = probe_(dir_);
  known_ = r.has_value();
  if (!known_) return;
  available_ = r->available;
  floor_ = floor_of(r->total);
  const std::uint64_t room = available_ > floor_ ? available_ - floor_ : 0;
  // With 40 MiB free above the floor, half is 20 MiB, cut to 16 MiB; with 100 KiB, half is 50 KiB,
  // raised to 64 KiB.
  step_ = std::clamp(room / 2, kLeastBetweenReadings, kMostBetweenReadings);
}

std::uint64_t SpaceFloor::estimate(std::uint64_t footprint) const {
  // Files that shrank (a recording begun again) gave their space back, which the next
  // reading shows.
  const std::uint64_t to_come = footprint > held_on_disk_ ? footprint - held_on_disk_ : 0;
  return available_ > to_come ? available_ - to_come : 0;
}

bool SpaceFloor::allows(std::uint64_t footprint, std::chrono::steady_clock::time_point now) {
  bool fresh = false;
  if (!read_once_ || now - read_time_ >= kReadingInterval || footprint >= read_at_ + step_) {
    read(footprint, now);
    fresh = true;
  }
  // Under the floor by the estimate alone: what others freed meanwhile may still make room.
  if (known_ && !fresh && estimate(footprint) < floor_) read(footprint, now);
  // An unreadable file system allows the write.
  return !known_ || estimate(footprint) >= floor_;
}

}  // namespace gw
