// The exported WBT_* calls: library state and argument checks, the channel's lock, then
// the channel's own operation.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "export_helpers.h"
#include "library.h"
#include "obl/obl.h"
#include "wbt/wbt.h"
#include "wbtchannel/tcp_channel.h"
#include "yst/ystlog.h"

using wbt::Channel;
using namespace wbt::exports;

namespace {

// Shared by the plain and proxy creates. On success the new channel leaves the unique_ptr and
// becomes a generation-stamped handle; on failure the unique_ptr frees what create left and *out
// stays null, as start_create set it.
int create_tcp(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
               const char* host, const wbt::ProxySettings* proxy, hWBT* out) {
  xprintf("WBT Version: %s.\r\n", wbt::lib::kVersion);
  if (const int r = start_create(out); r != 0) return r;
  // text_under is strictly less than its limit, so limit+1 admits up to kMaxAddress and kMaxToken
  // characters; a null address or token gives -2 too. chID, chData and host pass on unchecked and
  // may be null.
  if (!text_under(address, wbt::kMaxAddress + 1) || !text_under(token, wbt::kMaxToken + 1)) {
    xprintf("WBT_Create invalid param.\r\n");
    return wbt::kErrBadArg;
  }
  wbt::TcpChannelArgs args;
  args.address = address;
  args.port = port;
  args.token = token;
  args.chid = chID;
  args.chdata = chData;
  args.host = host;
  args.proxy = proxy;
  std::unique_ptr<wbt::TcpChannel> ch;
  if (const int r = wbt::TcpChannel::create(args, ch); r != 0) return r;
  *out = publish(ch.release());
  return 0;
}

// 0 with the settings filled, or -2.
int proxy_settings(const char* type, const char* address, uint16_t port, const char* user, const char* password,
                   wbt::ProxySettings& out) {
  // All four texts must be non-null and within kMaxProxyField (or kMaxAddress) characters; empty
  // texts pass, so an empty user and password are accepted. The port is not checked.
  if (!text_under(type, wbt::kMaxProxyField + 1) || !text_under(address, wbt::kMaxAddress + 1) ||
      !text_under(user, wbt::kMaxProxyField + 1) || !text_under(password, wbt::kMaxProxyField + 1)) {
    xprintf("WBT_CreateByProxy invalid proxy param.\r\n");
    return wbt::kErrBadArg;
  }
  out.type = type;
  out.address = address;
  out.port = port;
  out.user = user;
  out.password = password;
  return 0;
}

}  // namespace

// Ends only when the status turns 0 or negative; while it stays 1 the loop sleeps 2 ms and asks
// again, with no bound of its own. A failed channel is closed here, so the caller never holds its
// handle.
int wbt::exports::wait_connected(hWBT h, hWBT* out) {
  for (;;) {
    const int s = WBT_GetConnectStatus(h);
    if (s == 0) {
      *out = h;
      return 0;
    }
    if (s < 0) {
      WBT_Close(h);
      return s;
    }
    OBL_Sleep(2);
  }
}

extern "C" {

int WBT_StartUp(void) { return wbt::lib::startup(); }

int WBT_CleanUp(void) { return wbt::lib::cleanup(); }

// The callback runs on the caller's thread and its result is returned as is.
int WBT_ReportVersion(void* context, WBT_VersionFunc func) {
  if (!wbt::lib::started()) return wbt::kErrNotStarted;
  if (!func) return wbt::kErrBadArg;
  return func(context, "WBT", wbt::lib::kVersion);
}

int WBT_Create(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
               const char* host, hWBT* out) {
  return create_tcp(address, port, token, chID, chData, host, nullptr, out);
}

int WBT_CreateByProxy(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                      const char* host, const char* proxyType, const char* proxyAddress, uint16_t proxyPort,
                      const char* proxyUser, const char* proxyPassword, hWBT* out) {
  // Checked before the proxy texts, so an unstarted library or a missing out gives -13 or -2 ahead
  // of any proxy error; create_tcp repeats the check harmlessly.
  if (const int r = start_create(out); r != 0) return r;
  wbt::ProxySettings proxy;
  if (const int r = proxy_settings(proxyType, proxyAddress, proxyPort, proxyUser, proxyPassword, proxy); r != 0)
    return r;
  return create_tcp(address, port, token, chID, chData, host, &proxy, out);
}

int WBT_CreateBlock(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                    const char* host, hWBT* out) {
  // create_blocking turns any failure of WBT_Create into -3, so its own code is lost; only
  // wait_connected's failure code reaches the caller.
  return create_blocking(out, [&](hWBT* h) { return WBT_Create(address, port, token, chID, chData, host, h); });
}

int WBT_CreateByProxyBlock(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                           const char* host, const char* proxyType, const char* proxyAddress, uint16_t proxyPort,
                           const char* proxyUser, const char* proxyPassword, hWBT* out) {
  return create_blocking(out, [&](hWBT* h) {
    return WBT_CreateByProxy(address, port, token, chID, chData, host, proxyType, proxyAddress, proxyPort, proxyUser,
                             proxyPassword, h);
  });
}

// Every failure gives null with no code: library not started, a negative socket, or a null or
// overlong token.
hWBT WBT_CreateWithoutChat(int sock, const char* token) {
  if (!wbt::lib::started() || sock < 0 || !text_under(token, wbt::kMaxToken + 1)) return nullptr;
  std::unique_ptr<wbt::TcpChannel> ch = wbt::TcpChannel::adopt(sock, token);
  if (!ch) return nullptr;
  return publish(ch.release());
}

// Unlike with_channel, close checks neither start-up nor generation, so a handle made before a
// clean-up can still be closed and freed.
int WBT_Close(hWBT h) {
  if (!h) return wbt::kErrBadArg;
  Channel* ch = channel_of(h);
  {
    // Waits for a call of another thread that is still inside the channel. A close that
    // comes back in from the channel's own close callback finds `closing` set.
    std::lock_guard<std::recursive_mutex> hold(ch->lock);
    if (ch->closing) return 0;
    ch->closing = true;
    ch->close();
  }
  // The delete comes after the guard's scope ends, so the lock is released before the channel
  // holding it is destroyed.
  delete ch;
  return 0;
}

int WBT_GetConnectStatus(hWBT h) {
  return with_channel(h, wbt::kErrNullHandle, [](Channel& c) { return c.connect_status(); });
}

int WBT_Run(hWBT h) {
  return with_channel(h, wbt::kErrNullHandle, [](Channel& c) { return c.run(); });
}

int WBT_SendFrame(hWBT h, const void* frame, int length, int frameType, uint16_t frameNo) {
  return with_channel(h, wbt::kErrBadArg, [&](Channel& c) {
    // A length of 0 passes; frameType must fit one byte (0..255). A null handle gives -2 here, not
    // -3.
    if (!frame || length < 0 || frameType < 0 || frameType > 255) return wbt::kErrBadArg;
    return c.send_frame(static_cast<const std::uint8_t*>(frame), length, frameType, frameNo);
  });
}

int WBT_SendEmptyPacket(hWBT h) {
  return with_channel(h, wbt::kErrBadArg, [](Channel& c) { return c.send_empty_packet(); });
}

int WBT_RecvFrame(hWBT h, void* buffer, int* length, int* frameType, int* key, uint16_t* frameNo) {
  return with_channel(h, wbt::kErrBadArg, [&](Channel& c) {
    // buffer may be null (the probe); frameType and frameNo may be null and are passed on as they
    // are.
    if (!length || !key) return wbt::kErrBadArg;
    return c.recv_frame(static_cast<std::uint8_t*>(buffer), length, frameType, key, frameNo);
  });
}

int WBT_RecvProbe(hWBT h, int* length, int* frameType, int* key, uint16_t* frameNo) {
  return WBT_RecvFrame(h, nullptr, length, frameType, key, frameNo);
}

// The drop and buffer-size calls lock the channel directly, skipping the start-up and generation
// checks; the buffer-size calls give 0 even for a null handle.
int WBT_DropRecvFrame(hWBT h) {
  if (!h) return wbt::kErrBadArg;
  Channel* ch = channel_of(h);
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  ch->drop_recv_frame();
  return 0;
}

int WBT_SetRecvBufferSize(hWBT h, int bytes) {
  if (!h) return 0;
  Channel* ch = channel_of(h);
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  ch->set_buffer_size(true, bytes);
  return 0;
}

int WBT_SetSendBufferSize(hWBT h, int bytes) {
  if (!h) return 0;
  Channel* ch = channel_of(h);
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  ch->set_buffer_size(false, bytes);
  return 0;
}

int WBT_GetChnInfo(hWBT h, uint32_t* startTime, char* peerAddress, uint16_t* peerPort, uint32_t* mb, uint32_t* kb,
                   int* kindFlag, const char** token) {
  return with_channel(h, wbt::kErrNullHandle, [&](Channel& c) {
    wbt::ChannelInfo info;
    const int r = c.info(info);
    // Outputs are written only when info succeeds, so a failure such as an unknown peer leaves
    // them all untouched.
    if (r != 0) return r;
    if (startTime) *startTime = info.start_time;
    if (peerAddress) OBL_U32ToAddr(info.peer_addr, peerAddress);
    if (peerPort) *peerPort = info.peer_port;
    if (mb) *mb = info.mb;
    if (kb) *kb = info.kb;
    if (kindFlag) *kindFlag = info.kind_flag;
    if (token) *token = info.token;
    return 0;
  });
}

int WBT_GetPollInfo(hWBT h, int* sock, int* events) {
  return with_channel(h, wbt::kErrNullHandle, [&](Channel& c) {
    int s = -1, e = 0;
    const int r = c.poll_info(s, e);
    // For any result but 0, *sock is -1 and *events 0, so 1, 3 or an error never comes with a
    // socket to wait on.
    if (sock) *sock = r == 0 ? s : -1;
    if (events) *events = r == 0 ? e : 0;
    return r;
  });
}

int WBT_SetFrameAdmission(hWBT h, WBT_FrameAdmitFunc func, void* user) {
  return with_channel(h, wbt::kErrBadArg, [&](Channel& c) { return c.set_frame_admission(func, user); });
}

int WBT_GetFrameAddr(hWBT h, void**, int*, int*, int*) {
  return with_channel(h, wbt::kErrBadArg, [](Channel& c) {
    const int r = c.connect_status();
    // A failed channel reports its own error; otherwise the call gives -12 and leaves every output
    // untouched.
    return r < 0 ? r : wbt::kErrNotProvided;
  });
}

int WBT_ReqFrameBuf(hWBT h, void**, int) {
  return with_channel(h, wbt::kErrBadArg, [](Channel& c) {
    const int r = c.connect_status();
    return r < 0 ? r : wbt::kErrNotProvided;
  });
}

void WBT_CancelFrame(hWBT) {}
void WBT_PutFrameBuf(hWBT) {}
void WBT_ReleaseFrame(hWBT) {}

// These two accept any handle, null included, and report only whether the library is started.
int WBT_SetShmParam(hWBT, int) { return wbt::lib::started() ? 0 : wbt::kErrNotStarted; }
int WBT_SetSocketPriority(hWBT, int) { return wbt::lib::started() ? 0 : wbt::kErrNotStarted; }

}  // extern "C"
