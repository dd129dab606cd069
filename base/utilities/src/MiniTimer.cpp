#include "utilities/MiniStat.h"

#include "tick.h"

extern "C" {

void MiniTimer_Start(MiniTimer *t, int ms) {
  if (!t) return;
  t->running = 1;
  t->deadline = utilities_now() + uint32_t(ms);
}

int MiniTimer_IsRunning(MiniTimer *t) {
  if (!t || !t->running) return 0;
  // Signed difference, so that the deadline stays ahead across a wrap of the tick.
  if (int32_t(t->deadline - utilities_now()) > 0) return 1;
  t->running = 0;
  return 0;
}

void MiniTimer_Clear(MiniTimer *t) {
  if (t) t->running = 0;
}

}  // extern "C"
