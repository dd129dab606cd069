// The host-name cache's table, shared by its callers, its resolver thread and the threads
// of the lookups under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_internal.h"

namespace dns {

struct Entry {
  bool used = false;
  std::string name;
  uint32_t addr = 0;  // network order, 0 = not resolved
  uint32_t lastUse = 0;
  uint32_t lastResolve = 0;  // tick of the last answer, a failure included
  uint32_t failures = 0;     // lookups failed in a row since the last address
  uint64_t lookup = 0;       // the lookup under way for this name, 0 = none
};

// One lookup under way, on a thread of its own. Its entry may go to another name (or leave
// the table) meanwhile: the lookup then runs out unowned and its answer is dropped.
struct Lookup {
  std::string name;
  int entry = -1;  // index of the entry waiting for the answer, -1 = none
  std::thread thread;
  bool done = false;
  uint32_t addr = 0;
};

struct Table {
  // Lock discipline: `mutex` guards every member below. It is held for table work only,
  // never during a lookup, and nothing else is locked under it.
  std::mutex mutex;
  std::condition_variable wake;  // the resolver thread waits here for new names and answers
  bool running = true;
  bool pending = false;  // a new name or an answer waits for the resolver thread
  std::vector<Entry> entries;
  // Lookups under way, unowned ones included: at most one per entry, so that the system
  // resolver's threads stay bounded by the table whatever names callers bring.
  std::map<uint64_t, Lookup> lookups;
  uint64_t lastLookup = 0;
  Counters counters;
};

Entry* find_locked(Table& t, const char* name);
// Adds `name` unless it is there; true when it was added.
bool add_locked(Table& t, const char* name, uint32_t now);
// Empties the entry; a lookup under way for it runs out unowned.
void clear_entry_locked(Table& t, size_t index);

// The resolver thread: starts the lookups that are due, side by side, writes their answers
// and drops names that nobody asks for, until `running` is cleared. The lookups still
// under way then are left to end on their own; they hold `t` until they do.
void run_resolver(std::shared_ptr<Table> t);

// The hooks the resolver thread reads (dns_cache.cpp).
Resolver resolver_hook();
uint32_t pass_interval_ms();

}  // namespace dns
