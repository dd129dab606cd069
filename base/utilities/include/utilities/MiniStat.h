/* Interval statistics, send pacing and one-shot deadlines on the millisecond tick. The
 * records are the caller's and are polled by their owner; no locks inside. */
#ifndef UTILITIES_MINISTAT_H
#define UTILITIES_MINISTAT_H

#include "utilities/utilities.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MINISTAT_SLOTS 8

typedef struct MiniStatSlot {
  int sum, count, max;                /* the running interval */
  int last_sum, last_count, last_max; /* the last finished interval */
} MiniStatSlot;

typedef struct MiniStat {
  int interval;   /* seconds; 0 when none was accepted */
  uint32_t start; /* tick of the interval start */
  MiniStatSlot slot[MINISTAT_SLOTS];
} MiniStat;

/* Returns 1, or 0 for an interval below 1 s (the stat then never finishes an interval). */
UTIL_API int MiniStat_Init(MiniStat *s, int interval_s);
/* Slots outside 0..7 are refused. */
UTIL_API void MiniStat_Add(MiniStat *s, int slot, int value);
/* 1 while the interval runs; 0 once it has ended, after moving the running values to the
 * last ones and starting the next interval. */
UTIL_API int MiniStat_Tick(MiniStat *s);
UTIL_API int MiniStat_GetSum(MiniStat *s, int slot);
UTIL_API int MiniStat_GetMax(MiniStat *s, int slot);
/* Last sum / last count in signed arithmetic, or -1 when the last interval had no value. */
UTIL_API int MiniStat_GetAvg(MiniStat *s, int slot);
/* Last sum per second. */
UTIL_API int MiniStat_GetRate(MiniStat *s, int slot);

typedef struct MiniRate {
  int rate;                 /* kbit/s */
  unsigned char restart;    /* the rate changed: the next check starts a new window */
  unsigned char one_second; /* a second has passed: the next check starts a new window */
  uint32_t window_start;    /* tick */
  int counted;              /* bytes counted in the window */
  uint32_t last_mark;       /* tick of the last one-second mark */
} MiniRate;

UTIL_API void MiniRate_Init(MiniRate *r, int kbps);
UTIL_API void MiniRate_SetRate(MiniRate *r, int kbps);
/* 0: go (n bytes counted), 1: hold. */
UTIL_API int MiniRate_Check(MiniRate *r, int n);
UTIL_API void MiniRate_Tick(MiniRate *r);

typedef struct MiniTimer {
  int running;
  uint32_t deadline; /* tick */
} MiniTimer;

UTIL_API void MiniTimer_Start(MiniTimer *t, int ms);
/* 1 while running and the deadline lies ahead; a timer whose deadline has come stops. */
UTIL_API int MiniTimer_IsRunning(MiniTimer *t);
UTIL_API void MiniTimer_Clear(MiniTimer *t);

#ifdef __cplusplus
}
#endif

#endif
