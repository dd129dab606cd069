// One watched program of settings.xml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace guard {

// Process id of an entry the guard has not started yet.
inline constexpr std::uint32_t kNoPid = 0xFFFFFFFFu;

struct ProgramEntry {
  std::string path;  // absolute, '/'-separated (Utils::resolvePath)
  std::string arg;   // the arguments as written; split by split_args when started
  // Monotonic whole seconds of the last check; none before the first, so every program
  // that is not running starts in the first pass.
  std::optional<std::int64_t> last_check;
  bool silence = false;        // standard streams on /dev/null
  int timeout = 0;             // least whole seconds between two checks
  std::uint32_t pid = kNoPid;  // the guard's last start of it
};

}  // namespace guard
