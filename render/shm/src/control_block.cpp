#include "control_block.h"

#include <atomic>
#include <mutex>
#include <string>

#include "debuglog/debug_files.h"
#include "lifetime/start_count.h"
#include "media/bytes.h"
#include "shared_memory.h"
#include "shm/layout.h"
#include "shm/shm_client.h"

namespace shmdec {

namespace {

// The client's process-wide state (the client's start-up has no handle). Never destroyed:
// a program may end without SHM_CSVD_GlobalClose while a decoder thread still holds a slot.
//
// Lock discipline: the count's lock orders start-up and clean-up. `lock` guards `block` and
// `created`, and serialises the slot claims and releases of this process (other processes
// are kept apart by the atomic exchange on each slot's in-use byte); it is a leaf, taken
// inside the count's lock by the start-up and clean-up that map and unmap the block.
struct ClientLibrary {
  lifetime::StartCount count;
  std::mutex lock;
  SharedMemory block;
  bool created = false;
};

ClientLibrary& client_library() {
  static ClientLibrary* const lib = new ClientLibrary;
  return *lib;
}

std::atomic_ref<std::uint8_t> in_use(ClientLibrary& lib, int slot) {
  return std::atomic_ref<std::uint8_t>(lib.block.data()[static_cast<std::size_t>(slot) * kSlotSize + kSlotInUse]);
}

int first_init(const char* name) {
  ClientLibrary& lib = client_library();
  std::lock_guard<std::mutex> hold(lib.lock);
  bool existed = false;
  const int r = name ? lib.block.create(std::string(name) + kControlSuffix, kControlSize, existed) : -2;
  if (r != 0) {
    debuglog::csvd_line("Err! VYDWrapper::GlobalInit: %d\n", r);
    debuglog::csvd_line("Client Peer: Err! SHM_CSVD_GlobalInit: %d\n", -201);
    return -201;
  }
  // A block that existed holds slots other clients have claimed: only its maker clears it.
  lib.created = !existed;
  if (lib.created) {
    for (int i = 0; i < kSlots; ++i) {
      std::uint8_t* s = lib.block.data() + static_cast<std::size_t>(i) * kSlotSize;
      std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(s + kSlotClientCount)).store(-1);
      std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(s + kSlotServerCount)).store(-1);
    }
  }
  return 0;
}

}  // namespace

int SHM_CSVD_GlobalInit(const char* name) {
  return client_library().count.start([name] { return first_init(name); });
}

void SHM_CSVD_GlobalClose() {
  client_library().count.stop([] {
    ClientLibrary& lib = client_library();
    std::lock_guard<std::mutex> hold(lib.lock);
    lib.block.destroy(lib.created);
    lib.created = false;
  });
}

int claim_slot(int hw_accel, int& slot) {
  ClientLibrary& lib = client_library();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.block.data()) return -201;
  for (int i = 0; i < kSlots; ++i) {
    std::uint8_t expected = 0;
    if (!in_use(lib, i).compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    media::bytes::put_le32(slot_base(i) + kSlotHwAccel, static_cast<std::uint32_t>(hw_accel));
    slot = i;
    return 0;
  }
  return -204;
}

void release_slot(int slot) {
  ClientLibrary& lib = client_library();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.block.data() || slot < 0 || slot >= kSlots) return;
  in_use(lib, slot).store(0, std::memory_order_release);
}

std::uint8_t* slot_base(int slot) { return client_library().block.data() + static_cast<std::size_t>(slot) * kSlotSize; }

}  // namespace shmdec
