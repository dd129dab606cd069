// Recursive mutexes, counting semaphores and threads.
#include <semaphore.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "obl/obl.h"

// A critical section: recursive for its owning thread.
struct OBLMutex {
  // The owning thread may lock again, and each lock needs a matching unlock by that same thread.
  std::recursive_mutex m;
};

struct OBLSem {
  sem_t sem;
};

struct OBLThread {
  std::thread thread;
};

extern "C" {

OBLMutex* OBLMutex_Create(void) {
  // The nothrow new turns an allocation failure into a null result instead of an exception through
  // the C interface.
  auto* m = new (std::nothrow) OBLMutex;
  if (!m) OBL_Printf("OBLMutex_Create malloc failed.\r\n");
  return m;
}

void OBLMutex_Delete(OBLMutex* mutex) {
  if (!mutex) {
    OBL_Printf("OBLMutex_Delete handle is null.\r\n");
    return;
  }
  delete mutex;
}

void OBLMutex_Lock(OBLMutex* mutex) {
  if (!mutex) {
    OBL_Printf("OBLMutex_Lock handle is null.\r\n");
    return;
  }
  mutex->m.lock();
}

void OBLMutex_Unlock(OBLMutex* mutex) {
  if (!mutex) {
    OBL_Printf("OBLMutex_Unlock handle is null.\r\n");
    return;
  }
  mutex->m.unlock();
}

OBLSem* OBLSem_Create(int initialCount) {
  auto* s = new (std::nothrow) OBLSem;
  // The maximum count is SEM_VALUE_MAX (2147483647 on Linux).
  if (!s || initialCount < 0 || sem_init(&s->sem, 0, static_cast<unsigned>(initialCount)) != 0) {
    delete s;
    OBL_Printf("OBLSem_Create CreateSemaphore failed.\r\n");
    return nullptr;
  }
  return s;
}

void OBLSem_Delete(OBLSem* sem) {
  if (!sem) {
    OBL_Printf("OBLSem_Delete handle is null.\r\n");
    return;
  }
  sem_destroy(&sem->sem);
  delete sem;
}

void OBLSem_Pend(OBLSem* sem) {
  if (!sem) {
    OBL_Printf("OBLSem_Pend handle is null.\r\n");
    return;
  }
  // A wait cut short by a signal is retried. Any other error returns without taking a unit.
  while (sem_wait(&sem->sem) != 0 && errno == EINTR) {
  }
}

void OBLSem_Post(OBLSem* sem) {
  if (!sem) {
    OBL_Printf("OBLSem_Post handle is null.\r\n");
    return;
  }
  sem_post(&sem->sem);
}

// The stack size is not used: the system default applies (sanitizer builds need room).
OBLThread* OBLThread_Create(int /*stackSize*/, OBLThreadProc proc, void* param) {
  if (!proc) {
    OBL_Printf("OBLThread_Create failed.\r\n");
    return nullptr;
  }
  auto* t = new (std::nothrow) OBLThread;
  if (!t) {
    OBL_Printf("OBLThread_Create failed.\r\n");
    return nullptr;
  }
  try {
    t->thread = std::thread(proc, param);
  } catch (const std::system_error&) {
    delete t;
    OBL_Printf("OBLThread_Create failed.\r\n");
    return nullptr;
  }
  return t;
}

void OBLThread_Join(OBLThread* thread) {
  if (!thread) return;
  // Waits for proc to return, then frees the handle, which must not be used afterwards.
  if (thread->thread.joinable()) thread->thread.join();
  delete thread;
}

}  // extern "C"
