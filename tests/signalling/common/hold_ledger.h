// The caller's side of a signalling session's hold hook: what it has been charged, and a
// limit on one charge.
#pragma once

namespace nktest {

struct Ledger {
  long long held = 0;
  long long peak = 0;
  long long refuseAbove = -1;  // a single charge above this is refused (-1: none)
  int refused = 0;

  static int fun(void* context, long long bytes) {
    auto* l = static_cast<Ledger*>(context);
    if (bytes > 0 && l->refuseAbove >= 0 && bytes > l->refuseAbove) {
      ++l->refused;
      return 1;
    }
    l->held += bytes;
    if (l->held > l->peak) l->peak = l->held;
    return 0;
  }
};

}  // namespace nktest
