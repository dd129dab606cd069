// Packet records: one block for header room, body and a closing zero byte.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/bytes.h"
#include "nkpacket/llNKPacket.h"
#include "obl/obl.h"
#include "packet_log.h"

namespace {
// A function-local static made on first use, atomic so that SetLogFn and log_line may run on
// different threads.
std::atomic<llNKPacketLogFn>& log_fn() {
  static std::atomic<llNKPacketLogFn> fn{nullptr};
  return fn;
}
}  // namespace

void llNKPacket_SetLogFn(llNKPacketLogFn fn) { log_fn().store(fn); }

namespace nkpkt {
void log_line(const char* format, ...) {
  llNKPacketLogFn fn = log_fn().load();
  // Without a function nothing is formatted.
  if (!fn) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  // Text beyond 255 characters is cut, and vsnprintf always ends the line with a NUL.
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  fn(line);
}
}  // namespace nkpkt

llNKPacket* llNKPacket_Create(int headerSize, uint32_t bodySize) {
  if (headerSize != NKPKT_DEVICE_HEADER_LEN && headerSize != NKPKT_PLATFORM_HEADER_LEN) return nullptr;
  // Limiting the body keeps the allocation at most 16 MiB plus 77 bytes.
  if (bodySize > NKPKT_MAX_BODY_LEN) return nullptr;
  auto* p = static_cast<llNKPacket*>(std::calloc(1, sizeof(llNKPacket)));
  if (!p) return nullptr;
  // calloc zeroes header room and body, and the extra byte after the body is the closing NUL. For
  // a header of 24 and a body of 32 the block is 57 bytes, with the body at 24 and the NUL at 56.
  p->buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(headerSize) + bodySize + 1));
  // The record is freed too, so callers get either a whole record or null.
  if (!p->buffer) {
    std::free(p);
    return nullptr;
  }
  p->body = p->buffer + headerSize;
  p->headerSize = headerSize;
  p->bodyLen = bodySize;
  p->createTick = OBL_GetTickCount();
  return p;
}

llNKPacket* llNKPacket_CreateDevice(uint32_t bodySize) { return llNKPacket_Create(NKPKT_DEVICE_HEADER_LEN, bodySize); }

llNKPacket* llNKPacket_CreatePlatform(uint32_t bodySize) {
  return llNKPacket_Create(NKPKT_PLATFORM_HEADER_LEN, bodySize);
}

bool llNKPacket_FillBody(llNKPacket* p, const void* message, uint32_t length) {
  if (!p || !p->buffer) return false;
  if (length > p->bodyLen) {
    nkpkt::log_line("llNKPacket FillBody overflow: %u > %u.", length, p->bodyLen);
    return false;
  }
  // Zeroing the whole body first makes the padding after the message zeros: a 20-byte message in a
  // 32-byte body ends with 12 zero bytes.
  std::memset(p->body, 0, p->bodyLen);
  // A zero length copies nothing, so message may then be null.
  if (length) std::memcpy(p->body, message, length);
  return true;
}

uint8_t* llNKPacket_GetBody(const llNKPacket* p) { return p->buffer ? p->body : nullptr; }
uint32_t llNKPacket_GetBodyLen(const llNKPacket* p) { return p->bodyLen; }
uint32_t llNKPacket_GetTotalLen(const llNKPacket* p) { return static_cast<uint32_t>(p->headerSize) + p->bodyLen; }
uint32_t llNKPacket_GetCreateTime(const llNKPacket* p) { return p->createTick; }
void llNKPacket_SetTransID(llNKPacket* p, uint32_t id) { p->link.id = id; }
uint32_t llNKPacket_GetTransID(const llNKPacket* p) { return p->link.id; }
void llNKPacket_SetNotifyType(llNKPacket* p, int type) { p->notifyType = type; }
int llNKPacket_GetNotifyType(const llNKPacket* p) { return p->notifyType; }
// CtrlFlag is byte 4 in both header forms.
uint8_t llNKPacket_GetCtrlFlag(const llNKPacket* p) { return p->buffer ? p->buffer[4] : 0; }

uint8_t* llNKPacket_DetachBody(llNKPacket* p, uint32_t* length) {
  if (!p || !p->buffer) return nullptr;
  uint32_t offset = 0;
  if (p->headerSize == NKPKT_DEVICE_HEADER_LEN) offset = media::bytes::get_be16(p->buffer + 16);
  // With no offset the caller takes the body inside the original block. Forgetting buffer keeps
  // llNKPacket_Free from freeing it.
  if (offset == 0) {
    uint8_t* body = p->body;
    if (length) *length = p->bodyLen;
    p->buffer = nullptr;
    p->body = nullptr;
    return body;
  }
  // An addressing block precedes the message: hand out the rest in a block of its own so
  // that the caller's free still finds the header room in front of the body.
  const uint32_t rest = offset < p->bodyLen ? p->bodyLen - offset : 0;
  // For bodyLen 64, offset 52 and header 24: rest is 12, the block is 37 bytes, and the caller
  // gets block + 24 holding the last 12 bytes and a NUL.
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(p->headerSize) + rest + 1));
  // On failure the record is left as it was, buffer included.
  if (!block) return nullptr;
  std::memcpy(block, p->buffer, static_cast<size_t>(p->headerSize));
  if (rest) std::memcpy(block + p->headerSize, p->body + offset, rest);
  block[p->headerSize + rest] = 0;
  std::free(p->buffer);
  p->buffer = nullptr;
  p->body = nullptr;
  if (length) *length = rest;
  return block + p->headerSize;
}

void llNKPacket_FreeBody(uint8_t* body, int headerSize) {
  // body - headerSize is the start of the block whether the body is the original buffer or the
  // copy.
  if (body) std::free(body - headerSize);
}

void llNKPacket_Free(llNKPacket* p) {
  if (!p) return;
  // A detached record has a null buffer, which free ignores, so only the record itself is
  // released.
  std::free(p->buffer);
  std::free(p);
}

// The list passes the record's own address, since the list head is the record's first member.
void llNKPacket_Release(void* node) { llNKPacket_Free(static_cast<llNKPacket*>(node)); }

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32, and 0 stays 0.
uint32_t llNKPacket_PaddedLen(uint32_t length) { return (length + 15u) & ~15u; }
