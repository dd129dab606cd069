#include "log_clock.h"

#include <ctime>

namespace vylog {

std::uint32_t tick_count() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::int64_t monotonic_seconds() {
  // Whole seconds need no more than the coarse clock, which is read without a system call
  // and costs a fraction of the precise one.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace vylog
