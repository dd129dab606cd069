// Byte ring: read == write means empty, so one slot always stays free.
#include "yst/loopbuffer.h"

#include <cstdint>
#include <new>
#include <vector>

#include "yst/ystlog.h"

// Both indices stay in [0, size): read marks the oldest unread byte and write the next slot to
// fill, so a ring created with size 4 holds at most 3 bytes.
struct LoopBuffer {
  std::vector<uint8_t> bytes;
  int read = 0;
  int write = 0;
};

extern "C" {

LoopBuffer* LoopBuffer_Create(int size) {
  // A ring of one byte could never hold anything and its wrap arithmetic breaks.
  if (size < 2) {
    xprintf("LoopBuffer_Create size too small: %d.\r\n", size);
    return nullptr;
  }
  auto* lb = new (std::nothrow) LoopBuffer;
  if (!lb) {
    xprintf("LoopBuffer_Create malloc failed.\r\n");
    return nullptr;
  }
  try {
    lb->bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    delete lb;
    xprintf("LoopBuffer_Create malloc failed.\r\n");
    return nullptr;
  }
  return lb;
}

void LoopBuffer_Delete(LoopBuffer* lb) { delete lb; }

// Stores byte by byte until n are in or the ring is full. With overwrite set, each byte past
// capacity advances read and loses the oldest byte, so all n are stored. Without it, the count
// stored is returned, e.g. 0 when a size-4 ring already holds 3 bytes.
int LoopBuffer_Write(LoopBuffer* lb, const void* data, int n, int overwrite) {
  if (!lb || !data || n <= 0) return 0;
  const int size = static_cast<int>(lb->bytes.size());
  const auto* in = static_cast<const uint8_t*>(data);
  int stored = 0;
  for (; stored < n; ++stored) {
    int next = lb->write + 1 == size ? 0 : lb->write + 1;
    if (next == lb->read) {
      if (!overwrite) break;
      lb->read = lb->read + 1 == size ? 0 : lb->read + 1;  // drop the oldest byte
    }
    lb->bytes[static_cast<size_t>(lb->write)] = in[stored];
    lb->write = next;
  }
  return stored;
}

// Copies oldest bytes first until n are taken or read meets write, and frees their slots; an empty
// ring gives 0.
int LoopBuffer_Read(LoopBuffer* lb, void* out, int n) {
  if (!lb || !out || n <= 0) return 0;
  const int size = static_cast<int>(lb->bytes.size());
  auto* o = static_cast<uint8_t*>(out);
  int taken = 0;
  while (taken < n && lb->read != lb->write) {
    o[taken++] = lb->bytes[static_cast<size_t>(lb->read)];
    lb->read = lb->read + 1 == size ? 0 : lb->read + 1;
  }
  return taken;
}

}  // extern "C"
