#ifndef UTILITIES_TICK_H
#define UTILITIES_TICK_H

#include "obl/obl.h"

#include <cstdint>

// The millisecond tick that drives MiniStat, MiniRate and MiniTimer: Ombrel's wrapping u32
// count of the monotonic clock (tests replace it through OBL_SetTickHook).
inline uint32_t utilities_now() { return OBL_GetTickCount(); }

#endif
