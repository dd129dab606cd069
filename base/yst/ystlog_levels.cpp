// Level switches, custom levels and the thread filter of the log system.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ystlog_internal.h"
#include "yst/ystlog.h"

namespace ystlog {
namespace {

constexpr size_t kMaxRegistered = 128;
constexpr size_t kRegNameMax = 15;
constexpr size_t kRegMemoMax = 127;
constexpr size_t kEnabledSlots = 16;
constexpr size_t kEnabledNameMax = 63;

// All 1 at load: every fixed level prints until the console says otherwise.
std::atomic<int> g_switch[6] = {1, 1, 1, 1, 1, 1};

struct Slot {
  bool used = false;
  std::string name;
};

// Lock discipline: g_enableMutex guards the registry, the enabled set and the thread
// list. It is a leaf: nothing is printed or called while it is held.
std::mutex g_enableMutex;
std::vector<std::pair<std::string, std::string>> g_registry;
std::array<Slot, kEnabledSlots> g_enabled;
std::vector<int> g_threads;

std::atomic<int>& sw(Switch s) { return g_switch[static_cast<int>(s)]; }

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

bool level_on(const char* level) {
  if (!get_switch(Switch::LogEnabled) || !level) return false;
  for (const auto& f : fixed_levels()) {
    if (std::strcmp(level, f.name) == 0) return get_switch(f.sw) != 0;
  }
  return custom_enabled(level);
}

bool custom_enabled(const char* name) {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  for (const auto& s : g_enabled) {
    if (s.used && s.name == name) return true;
  }
  return false;
}

bool disable_custom(const char* name) {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  bool found = false;
  for (auto& s : g_enabled) {
    if (s.used && s.name == name) {
      s = Slot{};
      found = true;
    }
  }
  return found;
}

void disable_all_custom() {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  g_enabled.fill(Slot{});
}

std::vector<std::pair<int, std::string>> enabled_custom() {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i < g_enabled.size(); ++i) {
    if (g_enabled[i].used) out.emplace_back(static_cast<int>(i), g_enabled[i].name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> registered_custom() {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  return g_registry;
}

ThreadAdd enable_thread(int id) {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  for (int t : g_threads) {
    if (t == id) return ThreadAdd::Exists;
  }
  if (g_threads.size() >= static_cast<size_t>(kMaxThreads)) return ThreadAdd::Full;
  g_threads.push_back(id);
  return ThreadAdd::Added;
}

void clear_threads() {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  g_threads.clear();
}

std::vector<int> enabled_threads() {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  return g_threads;
}

bool thread_allowed(int id) {
  std::lock_guard<std::mutex> lock(g_enableMutex);
  if (g_threads.empty()) return true;
  for (int t : g_threads) {
    if (t == id) return true;
  }
  return false;
}

}  // namespace ystlog

extern "C" {

void YSTLog_RegisterCustomLevel(const char* name, const char* memo) {
  if (!name) return;
  std::string n(name, ::strnlen(name, ystlog::kRegNameMax));
  std::string m = memo ? std::string(memo, ::strnlen(memo, ystlog::kRegMemoMax)) : std::string();
  const char* failure = nullptr;
  {
    std::lock_guard<std::mutex> lock(ystlog::g_enableMutex);
    bool exists = false;
    for (const auto& r : ystlog::g_registry) exists = exists || r.first == n;
    if (exists) {
      failure = "YSTLog_RegisterCustomLevel failed: exist.\r\n";
    } else if (ystlog::g_registry.size() >= ystlog::kMaxRegistered) {
      failure = "YSTLog_RegisterCustomLevel failed: full.\r\n";
    } else {
      ystlog::g_registry.emplace_back(std::move(n), std::move(m));
    }
  }
  if (failure) nprintf("%s", failure);
}

int YSTLog_EnableCustomLevel(const char* name) {
  if (!name) return 0;
  {
    std::lock_guard<std::mutex> lock(ystlog::g_enableMutex);
    for (auto& s : ystlog::g_enabled) {
      if (!s.used) {
        s.used = true;
        s.name.assign(name, ::strnlen(name, ystlog::kEnabledNameMax));
        return 1;
      }
    }
  }
  xprintf("YSTLog_EnableCustomLevel overflow.\r\n");
  return 0;
}

}  // extern "C"
