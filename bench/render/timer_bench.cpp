// The timer service's firing error: a slot whose callback re-arms itself 1000 times with
// the same delay, as a video step does; the error of each interval against the delay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kwtimer/kw_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// State shared by the benchmark thread and the timer's callback: fires is filled by the callback,
// and finished is set and read under lock so the wait below can use done.
struct Run {
  int slot = -1;
  int delay_ms = 0;
  int remaining = 0;
  std::vector<Clock::time_point> fires;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
};

// Records each firing's time and re-arms the same slot with the same delay until remaining reaches
// zero. It then wakes the waiter, so 1001 fires give 1000 intervals.
void fire(void* user) {
  auto* r = static_cast<Run*>(user);
  r->fires.push_back(Clock::now());
  if (--r->remaining > 0) {
    KwTimer_Restart(r->slot, r->delay_ms);
    return;
  }
  std::lock_guard<std::mutex> hold(r->lock);
  r->finished = true;
  r->done.notify_all();
}

void BM_TimerFireError(benchmark::State& state) {
  KwTimer_Startup();
  std::vector<double> errors;
  for (auto _ : state) {
    Run r;
    r.delay_ms = static_cast<int>(state.range(0));
    r.remaining = 1001;
    r.fires.reserve(1001);
    r.slot = KwTimer_SetEvent(fire, &r);
    // The zero-delay start gives the first fire, the reference point; only the intervals after it
    // are measured.
    KwTimer_Restart(r.slot, 0);
    {
      std::unique_lock<std::mutex> lk(r.lock);
      r.done.wait(lk, [&] { return r.finished; });
    }
    KwTimer_KillEvent(r.slot);
    // Error is interval minus delay in microseconds: at 10 ms, an interval of 10.35 ms counts as
    // +350.
    for (std::size_t i = 1; i < r.fires.size(); ++i)
      errors.push_back(std::chrono::duration<double, std::micro>(r.fires[i] - r.fires[i - 1]).count() -
                       r.delay_ms * 1000.0);
  }
  KwTimer_Cleanup();
  std::sort(errors.begin(), errors.end());
  // With one iteration there are 1000 sorted errors, so p50 is index 500 and p99 is index 990.
  state.counters["p50_us"] = errors[errors.size() / 2];
  state.counters["p99_us"] = errors[errors.size() * 99 / 100];
  state.counters["max_us"] = errors.back();
}

BENCHMARK(BM_TimerFireError)->Arg(1)->Arg(10)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
