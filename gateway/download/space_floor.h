// The free space a download leaves on the file system of its folder. A relay decides how
// much a download writes, and a full disk harms every program of the user, so a download
// stops before the file system drops under a floor: 1 GiB, or 5 % of the file system when
// that is less (a small disk keeps its share, a large one no more than it needs).
//
// The file system is read (statvfs) once in a while, not for every frame: every few MiB the
// download's files grow (more often as the floor comes near) and at least once a second,
// together with what its files hold on disk then. Between two readings, what the files will
// take once finished (by the writer's count: data, data still buffered, the index written at
// the end) beyond what they held at the reading is taken off what was free. What other
// programs write meanwhile shows at the next reading.
//
// Used by one download at a time, on the thread that writes its files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace gw {

struct SpaceReport {
  std::uint64_t total = 0;      // the file system's size in bytes
  std::uint64_t available = 0;  // the bytes an unprivileged program may still write
};

// Reads the file system of `dir`: none when it cannot be read.
using SpaceProbe = std::function<std::optional<SpaceReport>(const std::string& dir)>;
std::optional<SpaceReport> probe_file_system(const std::string& dir);

class SpaceFloor {
 public:
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kFloorBytes = 1024 * kMiB;
  static constexpr std::uint64_t kFloorPercent = 5;
  // The most the files grow between two readings, and the fewest: half the room above the
  // floor in between.
  static constexpr std::uint64_t kMostBetweenReadings = 16 * kMiB;
  static constexpr std::uint64_t kLeastBetweenReadings = 64 * 1024;
  static constexpr std::chrono::seconds kReadingInterval{1};

  static constexpr std::uint64_t floor_of(std::uint64_t total) {
    const std::uint64_t share = total / 100 * kFloorPercent;
    return share < kFloorBytes ? share : kFloorBytes;
  }

  // `on_disk` tells what the download's files hold on disk now; read with the file system.
  SpaceFloor(std::string dir, SpaceProbe probe, std::function<std::uint64_t()> on_disk);

  // Whether the download's files may take `footprint` bytes once finished (the next write
  // included) with the file system staying at or above its floor. A file system that cannot
  // be read stops nothing.
  bool allows(std::uint64_t footprint, std::chrono::steady_clock::time_point now);

 private:
  void read(std::uint64_t footprint, std::chrono::steady_clock::time_point now);
  // What stays free once the files take `footprint`.
  std::uint64_t estimate(std::uint64_t footprint) const;

  std::string dir_;
  SpaceProbe probe_;
  std::function<std::uint64_t()> on_disk_;
  bool read_once_ = false;
  bool known_ = false;           // the last reading succeeded
  std::uint64_t available_ = 0;  // at the last reading
  std::uint64_t floor_ = 0;
  std::uint64_t read_at_ = 0;       // the footprint at the last reading
  std::uint64_t held_on_disk_ = 0;  // what the files held on disk then
  std::uint64_t step_ = kLeastBetweenReadings;
  std::chrono::steady_clock::time_point read_time_{};
};

}  // namespace gw
