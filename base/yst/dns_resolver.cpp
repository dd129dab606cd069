// The host-name cache's resolver thread. The system lookup blocks for as long as a name
// server keeps silent, so every lookup runs on a thread of its own, side by side with the
// others: a name that never answers delays nobody else's. The resolver thread only starts
// lookups, writes their answers and keeps the table tidy.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "dns_table.h"
#include "obl/obl.h"
#include "yst/dns.h"

namespace dns {
namespace {

// The pause before a failed name is looked up again: 1 s after the first failure, doubling
// with each further one up to 60 s, so that names that never answer cost little.
uint32_t retry_pause(uint32_t failures) {
  uint32_t pause = kFirstRetryMs;
  for (uint32_t i = 1; i < failures && pause < kLongestRetryMs; ++i) pause *= 2;
  return std::min(pause, kLongestRetryMs);
}

// Milliseconds until the entry's next lookup is due, 0 when it is due now.
uint32_t until_lookup(const Entry& e, uint32_t now) {
  if (e.addr == 0 && e.failures == 0) return 0;  // a new name
  const uint32_t pause = e.addr != 0 ? kRefreshMs : retry_pause(e.failures);
  const uint32_t age = now - e.lastResolve;
  return age >= pause ? 0 : pause - age;
}

// The body of a lookup's thread. It touches nothing but the table it holds: the cache may
// have stopped, and the program's static objects may be gone, before the system answers.
void look_up(std::shared_ptr<Table> t, uint64_t id, std::string name, Resolver resolver) {
  const uint32_t addr = resolver ? resolver(name.c_str()) : DNS_Resolve(name.c_str());
  std::lock_guard<std::mutex> lock(t->mutex);
  auto it = t->lookups.find(id);
  if (it == t->lookups.end()) return;  // the cache stopped meanwhile
  it->second.done = true;
  it->second.addr = addr;
  t->pending = true;
  t->wake.notify_all();
}

// Writes the answers that have come; their threads have ended or are ending, and are
// handed back to be joined outside the lock.
void take_answers_locked(Table& t, uint32_t now, std::vector<std::thread>& ended) {
  for (auto it = t.lookups.begin(); it != t.lookups.end();) {
    Lookup& l = it->second;
    if (!l.done) {
      ++it;
      continue;
    }
    if (l.entry >= 0) {
      Entry& e = t.entries[static_cast<size_t>(l.entry)];
      e.addr = l.addr;
      e.lastResolve = now;
      e.failures = l.addr != 0 ? 0 : e.failures + 1;
      e.lookup = 0;
      ++t.counters.answered;
    }
    ended.push_back(std::move(l.thread));
    it = t.lookups.erase(it);
  }
}

bool start_lookup_locked(const std::shared_ptr<Table>& t, size_t index, Resolver resolver) {
  Entry& e = t->entries[index];
  const uint64_t id = ++t->lastLookup;
  Lookup& l = t->lookups[id];
  l.name = e.name;
  l.entry = static_cast<int>(index);
  try {
    l.thread = std::thread(look_up, t, id, e.name, resolver);
  } catch (const std::system_error&) {
    t->lookups.erase(id);  // no thread to spare now: the next pass tries again
    return false;
  }
  e.lookup = id;
  ++t->counters.started;
  return true;
}

// One pass over the table: names nobody asks for leave it, due lookups start. Returns how
// long the thread may sleep before something falls due.
uint32_t pass_locked(const std::shared_ptr<Table>& t, uint32_t now, Resolver resolver) {
  uint32_t sleepMs = pass_interval_ms();
  for (size_t i = 0; i < t->entries.size(); ++i) {
    Entry& e = t->entries[i];
    if (!e.used) continue;
    const uint32_t idle = now - e.lastUse;
    if (idle >= kIdleMs) {
      clear_entry_locked(*t, i);
      continue;
    }
    sleepMs = std::min(sleepMs, kIdleMs - idle);
    if (e.lookup != 0) continue;
    const uint32_t wait = until_lookup(e, now);
    if (wait > 0) {
      sleepMs = std::min(sleepMs, wait);
      continue;
    }
    // With every lookup slot taken, the next answer frees one and wakes this thread.
    if (t->lookups.size() < t->entries.size()) start_lookup_locked(t, i, resolver);
  }
  ++t->counters.passes;
  return sleepMs;
}

}  // namespace

void run_resolver(std::shared_ptr<Table> t) {
  std::unique_lock<std::mutex> lock(t->mutex);
  while (t->running) {
    t->pending = false;
    const uint32_t now = OBL_GetTickCount();
    std::vector<std::thread> ended;
    take_answers_locked(*t, now, ended);
    const uint32_t sleepMs = pass_locked(t, now, resolver_hook());
    if (!ended.empty()) {
      lock.unlock();
      for (auto& thread : ended) thread.join();
      lock.lock();
    }
    t->wake.wait_for(lock, std::chrono::milliseconds(sleepMs), [&t] { return t->pending || !t->running; });
  }
  // Stopped. Lookups that have answered are joined; one still waiting on the system
  // resolver is left to end on its own, as a silent name server must not hold up the end
  // of the program: it finds itself forgotten and ends without touching anything else.
  std::vector<std::thread> ended;
  for (auto& [id, l] : t->lookups) {
    if (l.done)
      ended.push_back(std::move(l.thread));
    else
      l.thread.detach();
  }
  t->lookups.clear();
  lock.unlock();
  for (auto& thread : ended) thread.join();
}

}  // namespace dns
