// Test seams of the host-name cache; not exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dns {

using Resolver = uint32_t (*)(const char* name);
// Replaces the system lookup of the lookup threads (null restores DNS_Resolve).
void set_resolver(Resolver resolver);
// Longest pause of the resolver thread between passes (1000 ms unless changed): with the
// tick replaced, a pass is the only moment the cache sees the new time.
void set_pass_interval_ms(uint32_t ms);

// What the resolver thread of the running cache has done so far (zeros without a cache),
// so that a test waits for the pass or the answer it judges.
struct Counters {
  uint64_t passes = 0;    // passes over the table completed
  uint64_t started = 0;   // lookups started
  uint64_t answered = 0;  // answers written into the table (failures included)
};
Counters counters();

inline constexpr uint32_t kRefreshMs = 60000;       // a resolved name is looked up again
inline constexpr uint32_t kFirstRetryMs = 1000;     // after a failed lookup, doubling...
inline constexpr uint32_t kLongestRetryMs = 60000;  // ...up to this pause
inline constexpr uint32_t kIdleMs = 600000;         // a name nobody asked for leaves the table
inline constexpr size_t kMaxName = 255;

}  // namespace dns
