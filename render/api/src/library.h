// The library-wide state of Belmar: the start-up count, the decoding mode and the API lock.
#pragma once

#include <atomic>
#include <mutex>

#include "lifetime/start_count.h"
#include "render/instance.h"

namespace belmar {

// What the library holds for the whole process (its start-up has no handle; instances hold
// the rest). Never destroyed: a program may end without Belmar_Cleanup while instances run.
//
// Lock discipline: the count's lock orders start-up and clean-up; under it the first
// start-up and the last clean-up start and stop the parts below (the AVI recorder, the
// decoder set, the timer service, the plug-in loader or the shared-memory client), which
// take their own locks inside it and never call back. `api` is taken by every export except
// the start-up and clean-up calls, around its work on an instance; it is never taken by the
// library's own threads, and never held while a callback runs or while a call waits for an
// instance's threads. The two are never held together.
struct Library {
  lifetime::StartCount count;
  std::mutex api;
  // Fixed by the first start-up; read by every instance that opens.
  std::atomic<render::DecodeMode> mode{render::DecodeMode::kBuiltIn};
};

Library& library();

inline std::mutex& api_lock() { return library().api; }
inline render::DecodeMode decode_mode() { return library().mode.load(std::memory_order_acquire); }

}  // namespace belmar
