// Level switches, custom levels and the thread filter of the log system.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ystlog_internal.h"
#include "yst/ystlog.h"
#include "ystlog_state.h"

namespace ystlog {
namespace {

// At most this many custom levels are registered; one more is refused with the "full" line.
constexpr size_t kMaxRegistered = 128;
// Registered names are cut to 15 bytes and memos to 127, while a name given to
// YSTLog_EnableCustomLevel is cut to 63.
constexpr size_t kRegNameMax = 15;
constexpr size_t kRegMemoMax = 127;
constexpr size_t kEnabledNameMax = 63;

LevelState& levels() { return log_console().levels; }

// The switch array is indexed by the enum's position, so LogEnabled is entry 0 and UC entry 5.
std::atomic<int>& sw(Switch s) { return levels().switches[static_cast<int>(s)]; }

}  // namespace

void set_switch(Switch s, int on) { sw(s).store(on); }
int get_switch(Switch s) { return sw(s).load(); }

const std::vector<FixedLevel>& fixed_levels() {
  static const std::vector<FixedLevel> levels = {
      {"XX", "common log", "xx", Switch::XX},
      {"IM", "impossible log, like assert", "im", Switch::IM},
      {"EX", "execption log, such as protocol error, param error", "ex", Switch::EX},
      {"CR", "critical flow log", "cr", Switch::CR},
      {"UC", "user operation(input) log", "uc", Switch::UC},
  };
  return levels;
}

// A null level or a disabled log prints nothing. For "IM", level[2] is the terminator, so the
// fixed table decides and custom levels are never looked at. "IMX", or a two-letter name not in
// the table, goes on to the custom set.
bool level_on(const char* level) {
  if (!get_switch(Switch::LogEnabled) || !level) return false;
  // The fixed levels' names are two letters: the longer names the libraries log under on
  // their per-frame and per-packet paths skip these comparisons.
  if (level[0] != '\0' && level[1] != '\0' && level[2] == '\0') {
    for (const auto& f : fixed_levels()) {
      if (std::strcmp(level, f.name) == 0) return get_switch(f.sw) != 0;
    }
  }
  return custom_enabled(level);
}

bool custom_enabled(const char* name) {
  LevelState& l = levels();
  // With no custom level enabled, the mutex is skipped. The acquire pairs with the release in the
  // enable and disable calls.
  if (l.enabledCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(l.enableMutex);
  for (const auto& s : l.enabled) {
    if (s.used && s.name == name) return true;
  }
  return false;
}

bool disable_custom(const char* name) {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  bool found = false;
  for (auto& s : l.enabled) {
    // The loop goes on after a match: a name enabled twice holds two slots, and both are freed,
    // each lowering the count by one.
    if (s.used && s.name == name) {
      s = LevelState::Slot{};
      l.enabledCount.fetch_sub(1, std::memory_order_release);
      found = true;
    }
  }
  return found;
}

void disable_all_custom() {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  // Slots and count are reset together under the lock, so the count keeps matching the used slots.
  l.enabled.fill(LevelState::Slot{});
  l.enabledCount.store(0, std::memory_order_release);
}

std::vector<std::pair<int, std::string>> enabled_custom() {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  std::vector<std::pair<int, std::string>> out;
  // The reported slot is the array position, so a freed slot leaves a gap, e.g. slots 0 and 2.
  for (size_t i = 0; i < l.enabled.size(); ++i) {
    if (l.enabled[i].used) out.emplace_back(static_cast<int>(i), l.enabled[i].name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> registered_custom() {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  return l.registry;
}

ThreadAdd enable_thread(int id) {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  // Exists is checked before Full, so adding an id already listed returns Exists even when 16 are
  // listed.
  for (int t : l.threads) {
    if (t == id) return ThreadAdd::Exists;
  }
  if (l.threads.size() >= static_cast<size_t>(kMaxThreads)) return ThreadAdd::Full;
  l.threads.push_back(id);
  // Once the filter is on, thread_allowed takes the mutex on every line.
  l.threadFilter.store(true, std::memory_order_release);
  return ThreadAdd::Added;
}

void clear_threads() {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  l.threads.clear();
  l.threadFilter.store(false, std::memory_order_release);
}

std::vector<int> enabled_threads() {
  LevelState& l = levels();
  std::lock_guard<std::mutex> lock(l.enableMutex);
  return l.threads;
}

bool thread_allowed(int id) {
  LevelState& l = levels();
  if (!l.threadFilter.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(l.enableMutex);
  // An empty list lets every thread print.
  if (l.threads.empty()) return true;
  for (int t : l.threads) {
    if (t == id) return true;
  }
  return false;
}

}  // namespace ystlog

extern "C" {

void YSTLog_RegisterCustomLevel(const char* name, const char* memo) {
  if (!name) return;
  // The duplicate check compares the cut name, so two names sharing their first 15 bytes count as
  // one and the second gets "exist".
  std::string n(name, ::strnlen(name, ystlog::kRegNameMax));
  std::string m = memo ? std::string(memo, ::strnlen(memo, ystlog::kRegMemoMax)) : std::string();
  const char* failure = nullptr;
  {
    ystlog::LevelState& l = ystlog::log_console().levels;
    std::lock_guard<std::mutex> lock(l.enableMutex);
    bool exists = false;
    for (const auto& r : l.registry) exists = exists || r.first == n;
    if (exists) {
      failure = "YSTLog_RegisterCustomLevel failed: exist.\r\n";
    } else if (l.registry.size() >= ystlog::kMaxRegistered) {
      failure = "YSTLog_RegisterCustomLevel failed: full.\r\n";
    } else {
      l.registry.emplace_back(std::move(n), std::move(m));
    }
  }
  // The failure is printed only after enableMutex has been released.
  if (failure) nprintf("%s", failure);
}

int YSTLog_EnableCustomLevel(const char* name) {
  if (!name) return 0;
  {
    ystlog::LevelState& l = ystlog::log_console().levels;
    std::lock_guard<std::mutex> lock(l.enableMutex);
    // The first free slot is taken without looking for the same name, so enabling a name twice
    // uses two slots. With no free slot, the overflow line is printed and 0 returned.
    for (auto& s : l.enabled) {
      if (!s.used) {
        s.used = true;
        s.name.assign(name, ::strnlen(name, ystlog::kEnabledNameMax));
        l.enabledCount.fetch_add(1, std::memory_order_release);
        return 1;
      }
    }
  }
  xprintf("YSTLog_EnableCustomLevel overflow.\r\n");
  return 0;
}

}  // extern "C"
