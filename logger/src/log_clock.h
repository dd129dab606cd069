// Clocks of the logger.
#pragma once

#include <cstdint>

namespace vylog {

// Milliseconds of the monotonic clock, wrapping at 32 bits like the system tick count.
std::uint32_t tick_count();
// Whole seconds of the monotonic clock (reload intervals).
std::int64_t monotonic_seconds();
// Wall-clock seconds since 1970.
std::int64_t wall_seconds();

}  // namespace vylog
