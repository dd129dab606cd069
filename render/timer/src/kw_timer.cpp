#include "kwtimer/kw_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "lifetime/start_count.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  bool active = false;
  bool stop = false;  // set by a removal: the worker leaves its loop
  bool fired = true;  // one-shot: signalled since the last re-arm (new slots count as fired)
  int delay_ms = 0;
  Clock::time_point last_fire;
  KwTimerProc proc = nullptr;
  void* user = nullptr;
  // The worker waits here for its deadline or a change; removals wait here for `active`
  // to fall when another removal of the same slot is in progress.
  std::condition_variable wake;
  std::thread worker;
};

// The service's process-wide state (the timer interface has no handle). Never destroyed: a
// process that ends without KwTimer_Cleanup must not run the destructors of workers that
// still run.
//
// Lock discipline: `count`'s lock orders start-up and clean-up and is held while the last
// clean-up removes the slots. `lock` guards `started` and every field of every slot; it is
// taken inside the count's lock, never around it, so that a callback may re-arm or remove
// slots while a clean-up waits for its worker. Workers wait under `lock` and run their
// callback without it, so a callback may re-arm its own slot (or any other). A removal joins
// the worker outside `lock`.
struct Timer {
  lifetime::StartCount count;
  std::mutex lock;
  bool started = false;
  Slot slots[kKwTimerSlots];
};

Timer& timer() {
  static Timer* const t = new Timer;
  return *t;
}

bool valid(int slot) { return slot >= 0 && slot < kKwTimerSlots; }

void worker_loop(Slot& s) {
  std::unique_lock<std::mutex> lk(timer().lock);
  while (!s.stop) {
    if (s.fired) {
      s.wake.wait(lk);
      continue;
    }
    const Clock::time_point due = s.last_fire + std::chrono::milliseconds(s.delay_ms);
    const Clock::time_point now = Clock::now();
    if (now < due) {
      s.wake.wait_until(lk, due);
      continue;
    }
    s.fired = true;
    s.last_fire = now;
    const KwTimerProc proc = s.proc;
    void* const user = s.user;
    lk.unlock();
    proc(user);
    lk.lock();
  }
}

}  // namespace

int KwTimer_Startup() {
  return timer().count.start([] {
    Timer& t = timer();
    std::lock_guard<std::mutex> hold(t.lock);
    for (Slot& s : t.slots) s.active = false;
    t.started = true;
    return 0;
  });
}

int KwTimer_SetEvent(KwTimerProc proc, void* user) {
  Timer& t = timer();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!t.started || !proc) return -1;
  for (int i = 0; i < kKwTimerSlots; ++i) {
    Slot& s = t.slots[i];
    if (s.active) continue;
    s.proc = proc;
    s.user = user;
    s.delay_ms = 0;
    s.fired = true;
    s.stop = false;
    s.last_fire = Clock::now();
    try {
      // The worker starts by taking the lock, so it sees the slot only once it is complete.
      s.worker = std::thread(worker_loop, std::ref(s));
    } catch (const std::system_error&) {
      return -1;
    }
    s.active = true;
    return i;
  }
  return -1;
}

void KwTimer_Restart(int slot, int delay_ms) {
  Timer& t = timer();
  std::lock_guard<std::mutex> hold(t.lock);
  if (!t.started || !valid(slot)) return;
  Slot& s = t.slots[slot];
  if (!s.active || s.stop) return;
  s.fired = false;
  s.delay_ms = delay_ms < 0 ? 0 : delay_ms;
  s.wake.notify_all();
}

void KwTimer_KillEvent(int slot) {
  if (!valid(slot)) return;
  Timer& t = timer();
  Slot& s = t.slots[slot];
  std::thread worker;
  {
    std::unique_lock<std::mutex> lk(t.lock);
    if (!t.started || !s.active) return;
    if (s.worker.get_id() == std::this_thread::get_id()) return;
    if (s.stop) {
      // Another removal owns the worker: wait until it has ended it.
      s.wake.wait(lk, [&] { return !s.active; });
      return;
    }
    s.stop = true;
    worker = std::move(s.worker);
    s.wake.notify_all();
  }
  worker.join();
  std::lock_guard<std::mutex> hold(t.lock);
  s.active = false;
  s.proc = nullptr;
  s.user = nullptr;
  s.wake.notify_all();
}

void KwTimer_Cleanup() {
  timer().count.stop([] {
    for (int i = 0; i < kKwTimerSlots; ++i) KwTimer_KillEvent(i);
    Timer& t = timer();
    std::lock_guard<std::mutex> hold(t.lock);
    t.started = false;
  });
}
