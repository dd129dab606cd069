#include "kwtimer/kw_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

// Lock discipline: `g_lock` guards `g_started` and every field of every slot. Workers wait
// under it and run their callback without it, so a callback may re-arm its own slot (or
// any other). A removal joins the worker outside the lock.
std::mutex g_lock;
bool g_started = false;

// Never destroyed: a process that ends without KwTimer_Cleanup must not run the
// destructors of workers that still run.
Slot* slots() {
  static Slot* table = new Slot[kKwTimerSlots];
  return table;
}

bool valid(int slot) { return slot >= 0 && slot < kKwTimerSlots; }

void worker_loop(Slot& s) {
  std::unique_lock<std::mutex> lk(g_lock);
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
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_started) return 0;
  Slot* table = slots();
  for (int i = 0; i < kKwTimerSlots; ++i) table[i].active = false;
  g_started = true;
  return 0;
}

int KwTimer_SetEvent(KwTimerProc proc, void* user) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_started || !proc) return -1;
  Slot* table = slots();
  for (int i = 0; i < kKwTimerSlots; ++i) {
    Slot& s = table[i];
    if (s.active) continue;
    s.proc = proc;
    s.user = user;
    s.delay_ms = 0;
    s.fired = true;
    s.stop = false;
    s.last_fire = Clock::now();
    try {
      // The worker starts by taking g_lock, so it sees the slot only once it is complete.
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
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_started || !valid(slot)) return;
  Slot& s = slots()[slot];
  if (!s.active || s.stop) return;
  s.fired = false;
  s.delay_ms = delay_ms < 0 ? 0 : delay_ms;
  s.wake.notify_all();
}

void KwTimer_KillEvent(int slot) {
  if (!valid(slot)) return;
  Slot& s = slots()[slot];
  std::thread worker;
  {
    std::unique_lock<std::mutex> lk(g_lock);
    if (!g_started || !s.active) return;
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
  std::lock_guard<std::mutex> hold(g_lock);
  s.active = false;
  s.proc = nullptr;
  s.user = nullptr;
  s.wake.notify_all();
}

void KwTimer_Cleanup() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_started) return;
  }
  for (int i = 0; i < kKwTimerSlots; ++i) KwTimer_KillEvent(i);
  std::lock_guard<std::mutex> hold(g_lock);
  g_started = false;
}
