#include "control_block.h"

#include <atomic>
#include <mutex>
#include <string>

#include "debuglog/debug_files.h"
#include "media/bytes.h"
#include "shared_memory.h"
#include "shm/layout.h"
#include "shm/shm_client.h"

namespace shmdec {

namespace {

// Lock discipline: g_lock guards g_count, g_block and g_created, and serialises the slot
// claims and releases of this process (other processes are kept apart by the atomic
// exchange on each slot's in-use byte).
std::mutex g_lock;
int g_count = 0;
SharedMemory g_block;
bool g_created = false;

std::atomic_ref<std::uint8_t> in_use(int slot) {
  return std::atomic_ref<std::uint8_t>(g_block.data()[static_cast<std::size_t>(slot) * kSlotSize + kSlotInUse]);
}

}  // namespace

int SHM_CSVD_GlobalInit(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count > 0) {
    ++g_count;
    return 0;
  }
  bool existed = false;
  const int r = name ? g_block.create(std::string(name) + kControlSuffix, kControlSize, existed) : -2;
  if (r != 0) {
    debuglog::csvd_line("Err! VYDWrapper::GlobalInit: %d\n", r);
    debuglog::csvd_line("Client Peer: Err! SHM_CSVD_GlobalInit: %d\n", -201);
    return -201;
  }
  // A block that existed holds slots other clients have claimed: only its maker clears it.
  g_created = !existed;
  if (g_created) {
    for (int i = 0; i < kSlots; ++i) {
      std::uint8_t* s = g_block.data() + static_cast<std::size_t>(i) * kSlotSize;
      std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(s + kSlotClientCount)).store(-1);
      std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(s + kSlotServerCount)).store(-1);
    }
  }
  g_count = 1;
  return 0;
}

void SHM_CSVD_GlobalClose() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0 || --g_count > 0) return;
  g_block.destroy(g_created);
  g_created = false;
}

int claim_slot(int hw_accel, int& slot) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0 || !g_block.data()) return -201;
  for (int i = 0; i < kSlots; ++i) {
    std::uint8_t expected = 0;
    if (!in_use(i).compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    media::bytes::put_le32(slot_base(i) + kSlotHwAccel, static_cast<std::uint32_t>(hw_accel));
    slot = i;
    return 0;
  }
  return -204;
}

void release_slot(int slot) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0 || !g_block.data() || slot < 0 || slot >= kSlots) return;
  in_use(slot).store(0, std::memory_order_release);
}

std::uint8_t* slot_base(int slot) { return g_block.data() + static_cast<std::size_t>(slot) * kSlotSize; }

}  // namespace shmdec
