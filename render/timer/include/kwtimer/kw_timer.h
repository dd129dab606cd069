// The timer service: up to 128 one-shot slots for the whole process, each with a worker
// thread of its own that runs the slot's callback when the slot's delay has passed. A slot
// belongs to one render instance; its callback is the instance's video step, which re-arms
// the slot with the delay to the next picture. A slow callback of one slot never delays
// another.
//
// Semantics: a new slot counts as already fired and runs nothing until it is re-armed; a
// re-arm is measured from the slot's last firing (so it fires at once when that moment is
// already past); delay 0 fires at once. Each worker waits for its own deadline on the
// monotonic clock: there is no shared 1 ms ticker, so the multimedia timer's resolution
// calls have nothing to do here.
#pragma once

using KwTimerProc = void (*)(void* user);

inline constexpr int kKwTimerSlots = 128;

// Counted: the first start-up starts the service, every further one only counts; 0.
int KwTimer_Startup();
// Adds a slot running proc(user): its index 0..127, or -1 when the service is not started,
// every slot is taken or no worker can be started.
int KwTimer_SetEvent(KwTimerProc proc, void* user);
// Arms an active slot to fire delay_ms after its last firing. Other indices are ignored.
void KwTimer_Restart(int slot, int delay_ms);
// Removes an active slot and waits, without limit, until its worker has ended (a callback
// in progress runs to its end). Ignored for other indices, and when called on the slot's
// own worker, which cannot wait for itself.
void KwTimer_KillEvent(int slot);
// The clean-up that ends the count removes every slot as KwTimer_KillEvent does and stops
// the service; the others only count.
void KwTimer_Cleanup();
