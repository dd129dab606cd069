// The library-wide state of Belmar: the start-up count, the decoding mode and the API lock.
#pragma once

#include <mutex>

#include "render/instance.h"

namespace belmar {

// Taken by every export except the start-up and clean-up calls, around its work on an
// instance. Never taken by the library's own threads, and never held while a callback
// runs or while a call waits for an instance's threads.
std::mutex& api_lock();

// The mode fixed by the first start-up.
render::DecodeMode decode_mode();

}  // namespace belmar
