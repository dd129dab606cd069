// The host-name table: finding a name, adding one in place of the least recently used.
#include "dns_table.h"

namespace dns {

Entry* find_locked(Table& t, const char* name) {
  for (auto& e : t.entries) {
    if (e.used && e.name == name) return &e;
  }
  return nullptr;
}

void clear_entry_locked(Table& t, size_t index) {
  Entry& e = t.entries[index];
  if (e.lookup != 0) {
    auto it = t.lookups.find(e.lookup);
    if (it != t.lookups.end()) it->second.entry = -1;
  }
  e = Entry{};
}

bool add_locked(Table& t, const char* name, uint32_t now) {
  if (find_locked(t, name)) return false;
  size_t slot = t.entries.size();
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (!t.entries[i].used) {
      slot = i;
      break;
    }
  }
  if (slot == t.entries.size()) {
    // Least recently used: the largest age; ages are unsigned differences so that the
    // comparison survives the tick wrapping.
    uint32_t oldest = 0;
    for (size_t i = 0; i < t.entries.size(); ++i) {
      const uint32_t age = now - t.entries[i].lastUse;
      if (slot == t.entries.size() || age > oldest) {
        slot = i;
        oldest = age;
      }
    }
  }
  clear_entry_locked(t, slot);
  Entry& e = t.entries[slot];
  e.used = true;
  e.name = name;
  e.lastUse = now;
  // A name that lost its entry while its lookup was under way takes that lookup back
  // rather than starting a second one.
  for (auto& [id, lookup] : t.lookups) {
    if (lookup.entry < 0 && lookup.name == e.name) {
      lookup.entry = static_cast<int>(slot);
      e.lookup = id;
      break;
    }
  }
  return true;
}

}  // namespace dns
