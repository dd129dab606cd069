// Test seams of the host-name cache; not exported.
#pragma once

#include <cstdint>

namespace dns {

using Resolver = uint32_t (*)(const char* name);
// Replaces the system lookup of the resolver thread (null restores DNS_Resolve).
void set_resolver(Resolver resolver);
// Pause between passes of the resolver thread (1000 ms unless changed).
void set_pass_interval_ms(uint32_t ms);

inline constexpr uint32_t kRefreshMs = 60000;
inline constexpr size_t kMaxName = 255;

}  // namespace dns
