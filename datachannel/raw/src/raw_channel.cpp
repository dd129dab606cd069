/*
 * Builds the callback channel only when its required function pointers are set, and refuses a null
 * receive buffer before forwarding to the caller's receive function. Every other operation in the
 * class forwards straight to the caller.
 */
#include "wbtraw/raw_channel.h"

#include <new>

#include "yst/ystlog.h"

namespace wbtraw {

// The pointers are checked in a fixed order and only the first missing one is logged. Nothrow new
// makes a memory shortage a null result, the same as a missing function, so the caller cannot tell
// the two apart.
std::unique_ptr<RawChannel> RawChannel::create(const RawFunctions& f) {
  const char* missing = !f.close               ? "pClose"
                        : !f.status || !f.run  ? "pRun"
                        : !f.recv_frame        ? "pRecvFrame"
                        : !f.send_frame        ? "pSendFrame"
                        : !f.send_empty_packet ? "pSendEmptyPacket"
                                               : nullptr;
  if (missing) {
    xprintf("WBT_CreateByRTRaw %s is null.\r\n", missing);
    return nullptr;
  }
  return std::unique_ptr<RawChannel>(new (std::nothrow) RawChannel(f));
}

int RawChannel::recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) {
  if (!buffer) {
    xprintf("[%08X] RTRaw doRecvFrame invalid param: buf=0x%08X.\r\n",
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)), 0u);
    return wbt::kErrBadArg;
  }
  return f_.recv_frame(f_.user, buffer, length, frame_type, key, number);
}

}  // namespace wbtraw
