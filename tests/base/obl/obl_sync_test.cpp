// Locks, semaphores, threads and the replaceable tick.
#include <gtest/gtest.h>

#include <atomic>

#include "obl/obl.h"

namespace {

std::atomic<uint32_t> g_fakeTick{0};
uint32_t fake_tick() { return g_fakeTick.load(); }

struct Shared {
  OBLMutex* mutex;
  OBLSem* sem;
  int counter = 0;
};

// Each worker takes the mutex twice, which shows its owner may lock it again, adds 1000, and then
// posts once.
void worker(void* p) {
  auto* s = static_cast<Shared*>(p);
  for (int i = 0; i < 1000; ++i) {
    OBLMutex_Lock(s->mutex);
    OBLMutex_Lock(s->mutex);  // recursive for its owner
    ++s->counter;
    OBLMutex_Unlock(s->mutex);
    OBLMutex_Unlock(s->mutex);
  }
  OBLSem_Post(s->sem);
}

TEST(OblSync, ThreadsShareRecursiveMutexAndSignalThroughSemaphore) {
  Shared s{OBLMutex_Create(), OBLSem_Create(0)};
  ASSERT_NE(s.mutex, nullptr);
  ASSERT_NE(s.sem, nullptr);
  OBLThread* t[4];
  for (auto& th : t) {
    th = OBLThread_Create(0, worker, &s);
    ASSERT_NE(th, nullptr);
  }
  // Four pends wait until every worker has posted before the joins; 4 × 1000 increments with none
  // lost give 4000.
  for (int i = 0; i < 4; ++i) OBLSem_Pend(s.sem);
  for (auto& th : t) OBLThread_Join(th);
  EXPECT_EQ(s.counter, 4000);
  OBLSem_Delete(s.sem);
  OBLMutex_Delete(s.mutex);
}

TEST(OblSync, NullHandlesAreRefusedNotFollowed) {
  // Each call on a null handle must return without touching it, and a negative start count or a
  // missing function both yield null.
  OBLMutex_Lock(nullptr);
  OBLMutex_Unlock(nullptr);
  OBLMutex_Delete(nullptr);
  OBLSem_Post(nullptr);
  OBLSem_Pend(nullptr);
  OBLSem_Delete(nullptr);
  EXPECT_EQ(OBLSem_Create(-1), nullptr);
  EXPECT_EQ(OBLThread_Create(0, nullptr, nullptr), nullptr);
}

TEST(OblTick, HookReplacesTheMonotonicCount) {
  uint32_t a = OBL_GetTickCount();
  OBL_Sleep(20);
  uint32_t b = OBL_GetTickCount();
  EXPECT_GE(static_cast<uint32_t>(b - a), 20u);
  g_fakeTick = 0xFFFFFFF0u;
  OBL_SetTickHook(fake_tick);
  EXPECT_EQ(OBL_GetTickCount(), 0xFFFFFFF0u);
  g_fakeTick = 0x10;
  // 0x10 - 0xFFFFFFF0 wraps to 0x20 in 32-bit arithmetic, so differences of the hooked tick
  // survive the rollover.
  EXPECT_EQ(static_cast<uint32_t>(OBL_GetTickCount() - 0xFFFFFFF0u), 0x20u);
  OBL_SetTickHook(nullptr);
  // With the hook removed the real count returns and is no longer the faked 0x10.
  EXPECT_NE(OBL_GetTickCount(), 0x10u);
}

TEST(OblTime, LocalTimeIsFilled) {
  struct tm t {};
  OBL_LocalTime(&t);
  // tm_year counts from 1900, so this checks that a present-day year was filled in.
  EXPECT_GE(t.tm_year, 120);
  EXPECT_GE(t.tm_mday, 1);
}

}  // namespace
