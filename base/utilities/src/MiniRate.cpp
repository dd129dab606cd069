#include "utilities/MiniStat.h"

#include "tick.h"

#include <climits>
#include <cstring>

extern "C" {

void MiniRate_Init(MiniRate *r, int kbps) {
  if (!r) return;
  std::memset(r, 0, sizeof(*r));
  r->rate = kbps;
  r->restart = 0;
  r->one_second = 1;
  r->counted = 0;
  r->last_mark = utilities_now();
}

void MiniRate_SetRate(MiniRate *r, int kbps) {
  if (!r) return;
  r->rate = kbps;
  r->restart = 1;
}

int MiniRate_Check(MiniRate *r, int n) {
  if (!r) return 1;
  uint32_t now = utilities_now();
  bool second = r->one_second != 0;
  r->one_second = 0;
  if (r->restart || second) {
    // The new window starts with this call; nothing passes on it.
    r->restart = 0;
    r->window_start = now;
    r->counted = 0;
    return 1;
  }
  // kbit/s * 1024 / 8 bytes per second over the window so far. An owner that stops ticking
  // lets the window grow; the allowance is capped rather than overflowing an int.
  double allowance = double(r->rate) * 128.0 * double(now - r->window_start) / 1000.0;
  long long whole = allowance >= double(INT_MAX) ? INT_MAX : (long long)allowance;
  if (whole - r->counted <= 0) return 1;
  r->counted = int(unsigned(r->counted) + unsigned(n));
  return 0;
}

void MiniRate_Tick(MiniRate *r) {
  if (!r) return;
  uint32_t now = utilities_now();
  if (now - r->last_mark > 1000u) {
    r->last_mark = now;
    r->one_second = 1;
  }
}

}  // extern "C"
