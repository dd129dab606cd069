// Helpers shared by the socket files of Ombrel; not exported.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lifetime/start_count.h"
#include "obl/obl.h"

namespace obl {

// What the first start-up makes and the last clean-up frees.
struct Started {
  std::unique_ptr<std::array<uint8_t, 1024>> table;  // shared table, 0xFF-filled
  OBLMutex* tableMutex = nullptr;
  OBLMutex* timeMutex = nullptr;
  OBLMutex* generalMutex = nullptr;
};

// The library's process-wide state. Lock discipline: the start count's lock guards
// `started`; the log lines of start and clean-up are printed while it is held (printing
// never calls back into start or clean-up). timeMutex is a leaf; the rest are atomics.
struct Library {
  lifetime::StartCount count;
  Started started;
  std::atomic<OBL_PrintHook> printHook{nullptr};
  std::atomic<OBL_TickHook> tickHook{nullptr};  // replaces the clock in tests
  // Cleared for the process the first time the system refuses a segmented UDP send, which
  // then goes in batches.
  std::atomic<bool> segmentation{true};
  // Local-time conversion may touch the time-zone state of the C library; serialise it
  // even before start so that OBL_LocalTime is usable at any time.
  std::mutex timeMutex;
};

Library& library();

inline constexpr const char* kVersion = "v2.2021.1.24";
inline constexpr int kSockBuf = 65536;

// Applies the TCP options every socket of ours carries (blocking, 64 KiB buffers,
// TCP_NODELAY, SO_KEEPALIVE). Returns false with errno set when one cannot be set.
bool apply_tcp_options(int sock);
// Waits for one event on sock; timeout in ms, -1 without limit. Returns poll's result
// and the revents, retrying after EINTR with the time that is left.
int poll_one(int sock, short events, int timeoutMs, short* revents);
// The pending error of a socket (SO_ERROR), or errno when it cannot be read.
int pending_error(int sock);

}  // namespace obl
