#include "download/space_floor.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace gw {

std::optional<SpaceReport> probe_file_system(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return SpaceReport{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

SpaceFloor::SpaceFloor(std::string dir, SpaceProbe probe) : dir_(std::move(dir)), probe_(std::move(probe)) {
  if (!probe_) probe_ = probe_file_system;
}

void SpaceFloor::read(std::uint64_t written, std::chrono::steady_clock::time_point now) {
  read_once_ = true;
  read_time_ = now;
  read_at_ = written;
  const std::optional<SpaceReport> r = probe_(dir_);
  known_ = r.has_value();
  if (!known_) return;
  available_ = r->available;
  floor_ = floor_of(r->total);
  const std::uint64_t room = available_ > floor_ ? available_ - floor_ : 0;
  step_ = std::clamp(room / 2, kLeastBetweenReadings, kMostBetweenReadings);
}

std::uint64_t SpaceFloor::estimate(std::uint64_t written, std::uint64_t to_come) const {
  // Files that shrank (a recording begun again) gave their space back, which the next
  // reading shows.
  const std::uint64_t used = (written > read_at_ ? written - read_at_ : 0) + to_come;
  return available_ > used ? available_ - used : 0;
}

bool SpaceFloor::allows(std::uint64_t written, std::uint64_t to_come, std::chrono::steady_clock::time_point now) {
  bool fresh = false;
  if (!read_once_ || now - read_time_ >= kReadingInterval || written >= read_at_ + step_) {
    read(written, now);
    fresh = true;
  }
  // Under the floor by the estimate alone: what others freed meanwhile may still make room.
  if (known_ && !fresh && estimate(written, to_come) < floor_) read(written, now);
  return !known_ || estimate(written, to_come) >= floor_;
}

}  // namespace gw
