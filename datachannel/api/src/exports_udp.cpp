// The exported calls that make UDP and callback channels. Every other call on their
// handles is in exports.cpp, the same for all kinds.
#include <cstring>
#include <memory>

#include "export_helpers.h"
#include "library.h"
#include "wbt/wbt.h"
#include "wbtraw/raw_channel.h"
#include "wbtudp/udp_channel.h"
#include "yst/ystlog.h"

using namespace wbt::exports;

namespace {

// Relay channels are made with the library's shared socket. Device channels are made by
// DeviceUdpChannel::create without it.
enum class UdpKind { Relay, Device };

// start_create runs first, and any non-zero result it gives is returned unchanged. The address and
// token are then bounded before either channel kind is built. On success, ownership leaves the
// unique_ptr and passes to publish, whose handle is written to *out.
int create_udp(UdpKind kind, const char* address, uint16_t port, const char* token, const char* chID,
               const char* chData, hWBT* out) {
  // The name only labels the log line for a bad argument.
  const char* name = kind == UdpKind::Relay ? "WBT_CreateByUDP" : "WBT_CreateByUDP2Device";
  // The version is logged on every call, including calls that then fail.
  xprintf("WBT Version: %s.\r\n", wbt::lib::kVersion);
  if (const int r = start_create(out); r != 0) return r;
  // Only the address and token are bounded here; chID and chData go to the channel as they are.
  if (!text_under(address, wbtudp::kAddressLimit) || !text_under(token, wbtudp::kTokenLimit)) {
    xprintf("%s invalid param.\r\n", name);
    return wbt::kErrBadArg;
  }
  wbtudp::UdpChannelArgs a;
  a.address = address;
  a.port = port;
  a.token = token;
  a.chid = chID;
  a.chdata = chData;
  wbt::Channel* ch = nullptr;
  if (kind == UdpKind::Relay) {
    std::unique_ptr<wbtudp::SharedUdpChannel> c;
    // A non-zero create result is returned as is, and c frees whatever it holds when it goes out
    // of scope.
    if (const int r = wbtudp::SharedUdpChannel::create(a, wbt::lib::shared_socket(), c); r != 0) return r;
    // release hands the raw pointer to publish, so nothing here frees the channel after this
    // point.
    ch = c.release();
  } else {
    std::unique_ptr<wbtudp::DeviceUdpChannel> c;
    if (const int r = wbtudp::DeviceUdpChannel::create(a, c); r != 0) return r;
    ch = c.release();
  }
  *out = publish(ch);
  return 0;
}

// Wraps create_udp in create_blocking. The lambda writes its handle to the pointer create_blocking
// supplies and captures the arguments by reference, which holds only while create_blocking runs
// inside this call.
int create_udp_block(UdpKind kind, const char* address, uint16_t port, const char* token, const char* chID,
                     const char* chData, hWBT* out) {
  return create_blocking(out, [&](hWBT* h) { return create_udp(kind, address, port, token, chID, chData, h); });
}

}  // namespace

extern "C" {

// The four exports differ only by channel kind and by whether create_blocking is used.
int WBT_CreateByUDP(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                    hWBT* out) {
  return create_udp(UdpKind::Relay, address, port, token, chID, chData, out);
}

int WBT_CreateByUDPBlock(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                         hWBT* out) {
  return create_udp_block(UdpKind::Relay, address, port, token, chID, chData, out);
}

int WBT_CreateByUDP2Device(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                           hWBT* out) {
  return create_udp(UdpKind::Device, address, port, token, chID, chData, out);
}

int WBT_CreateByUDP2DeviceBlock(const char* address, uint16_t port, const char* token, const char* chID,
                                const char* chData, hWBT* out) {
  return create_udp_block(UdpKind::Device, address, port, token, chID, chData, out);
}

// Adopts a caller's socket for a device channel with a known session id. Each failure (not
// started, a negative socket, an address over the limit, adopt failing) gives only a null handle,
// with no log here.
hWBT WBT_CreateByUDP2DeviceWithoutChat(int sock, const char* address, uint16_t port, uint32_t sessionID) {
  if (!wbt::lib::started() || sock < 0 || !text_under(address, wbtudp::kAddressLimit)) return nullptr;
  std::unique_ptr<wbtudp::DeviceUdpChannel> ch = wbtudp::DeviceUdpChannel::adopt(sock, address, port, sessionID);
  if (!ch) return nullptr;
  return publish(ch.release());
}

// Only the started check is made here. RawChannel::create rejects and logs null functions, and
// user is handed back to each function as it is.
hWBT WBT_CreateByRTRaw(void* user, WBT_RawCloseFunc pClose, WBT_RawStatusFunc pStatus, WBT_RawRunFunc pRun,
                       WBT_RawRecvFrameFunc pRecvFrame, WBT_RawSendFrameFunc pSendFrame,
                       WBT_RawSendEmptyPacketFunc pSendEmptyPacket) {
  if (!wbt::lib::started()) {
    xprintf("WBT_CreateByRTRaw failed. WBT not start up.\r\n");
    return nullptr;
  }
  wbtraw::RawFunctions f;
  f.user = user;
  f.close = pClose;
  f.status = pStatus;
  f.run = pRun;
  f.recv_frame = pRecvFrame;
  f.send_frame = pSendFrame;
  f.send_empty_packet = pSendEmptyPacket;
  std::unique_ptr<wbtraw::RawChannel> ch = wbtraw::RawChannel::create(f);
  if (!ch) return nullptr;
  return publish(ch.release());
}

}  // extern "C"
