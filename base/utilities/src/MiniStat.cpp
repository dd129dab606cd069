/*
 * Collects per-slot sums, counts and maxima over a fixed interval. Owners call MiniStat_Add as
 * values arrive and MiniStat_Tick regularly. The getters read only the last finished interval, so
 * their results change only when Tick rolls the interval over.
 */
#include "utilities/MiniStat.h"

#include "tick.h"

#include <algorithm>
#include <cstring>

namespace {

MiniStatSlot *slot_of(MiniStat *s, int slot) {
  // Every slot access goes through this check, so a null stat or a slot outside 0..7 gives null
  // and the caller returns its default.
  return (s && slot >= 0 && slot < MINISTAT_SLOTS) ? &s->slot[slot] : nullptr;
}

// Sums wrap like the 32-bit counters they stand for instead of overflowing a signed int.
int wrap_add(int a, int b) { return int(unsigned(a) + unsigned(b)); }

}  // namespace

extern "C" {

int MiniStat_Init(MiniStat *s, int interval_s) {
  if (!s) return 0;
  std::memset(s, 0, sizeof(*s));
  s->start = utilities_now();
  if (interval_s < 1) return 0;
  s->interval = interval_s;
  return 1;
}

void MiniStat_Add(MiniStat *s, int slot, int value) {
  MiniStatSlot *v = slot_of(s, slot);
  if (!v) return;
  v->sum = wrap_add(v->sum, value);
  v->count = wrap_add(v->count, 1);
  v->max = std::max(v->max, value);
}

int MiniStat_Tick(MiniStat *s) {
  if (!s || s->interval < 1) return 1;
  uint32_t now = utilities_now();
  // The tick difference wraps in u32, so it stays right across a wrap of the tick. The limit is
  // taken in 64 bits so that interval * 1000 cannot overflow: 5 s gives 5000 ms.
  if (uint64_t(now - s->start) < uint64_t(s->interval) * 1000u) return 1;
  s->start = now;
  for (MiniStatSlot &v : s->slot) {
    v.last_sum = v.sum;
    v.last_count = v.count;
    v.last_max = v.max;
    v.sum = v.count = v.max = 0;
  }
  return 0;
}

int MiniStat_GetSum(MiniStat *s, int slot) {
  MiniStatSlot *v = slot_of(s, slot);
  return v ? v->last_sum : 0;
}

int MiniStat_GetMax(MiniStat *s, int slot) {
  MiniStatSlot *v = slot_of(s, slot);
  return v ? v->last_max : 0;
}

int MiniStat_GetAvg(MiniStat *s, int slot) {
  MiniStatSlot *v = slot_of(s, slot);
  if (!v || v->last_count <= 0) return -1;
  // Signed: one negative sample must not turn the average into billions.
  return int(static_cast<long long>(v->last_sum) / v->last_count);
}

int MiniStat_GetRate(MiniStat *s, int slot) {
  MiniStatSlot *v = slot_of(s, slot);
  if (!v || s->interval < 1) return 0;
  return int(unsigned(v->last_sum) / unsigned(s->interval));
}

}  // extern "C"
