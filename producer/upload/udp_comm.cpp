// The uploader's UDP socket.
#include "udp_comm.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include "obl/obl.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

constexpr int kSockBuf = 131072;

}  // namespace

// Refuses more than one wireless channel before touching any state, so a refused call keeps the
// current socket; otherwise any earlier socket is closed and a new one bound through
// OBL_UDPBind(0, 0).
int UDPComm::Open(int wirelessChannels) {
  if (wirelessChannels > 1) {
    xprintf("UDPComm_Open iWMNum overflow: %d > %d.\r\n", wirelessChannels, 1);
    return -1;
  }
  wmChannels_ = wirelessChannels;
  Close();
  sock_ = OBL_UDPBind(0, 0);
  if (sock_ < 0) {
    xprintf("UDPComm InitWMUDPSocket OBL_UDPBind failed.\r\n");
    xprintf("UDPComm_Open InitLocalUDPSocket failed.\r\n");
    return -1;
  }
  // Non-blocking, so Send and Recv return at once instead of waiting; both kernel buffers are then
  // asked for at 131072 bytes, 128 KiB each.
  OBL_SetNonBlock(sock_, 1);
  int buf = kSockBuf;
  setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return 0;
}

void UDPComm::Close() {
  if (sock_ >= 0) OBL_CloseSocket(sock_);
  sock_ = -1;
}

// The port actually bound, read back from the socket; 0 when there is no socket or getsockname
// fails.
uint16_t UDPComm::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (sock_ < 0 || getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The destination is recorded even without a socket, so Report shows the last one asked for; only
// a 0 result counts the bytes and stamps lastSendOk_ in calendar seconds.
int UDPComm::Send(uint32_t ip, uint16_t port, int channel, const uint8_t* data, int len) {
  (void)channel;  // one local socket carries every channel
  destIP_ = ip;
  destPort_ = port;
  if (sock_ < 0) return -1;
  const int r = OBL_UDPSendToNB(sock_, data, len, ip, port);
  if (r == 0) {
    lastSendOk_ = static_cast<uint32_t>(std::time(nullptr));
    sentBytes_ += static_cast<uint32_t>(len);
    xlprintf("udpc_sendok", "[%s] OBL_UDPSendToNB %d 0x%08X %d, local.\r\n", "udpc_sendok", len, ntohl(ip), port);
  } else {
    xlprintf("udpc_sendfail", "[%s] OBL_UDPSendToNB %d 0x%08X %d, local.\r\n", "udpc_sendfail", len, ntohl(ip), port);
  }
  return r;
}

// Any negative receive result, nothing waiting included, is logged and returned as -1; on success
// the counters are updated before the optional address outputs are filled.
int UDPComm::Recv(uint8_t* buf, int size, uint32_t* ip, uint16_t* port) {
  if (sock_ < 0) return -1;
  uint32_t from = 0;
  uint16_t fromPort = 0;
  const int n = OBL_UDPRecvFromNB(sock_, buf, size, &from, &fromPort);
  if (n < 0) {
    xlprintf("udpc_recvfail", "[%s] [%d] OBL_UDPRecvFromNB %d 0x%08X %d, local.\r\n", "udpc_recvfail", sock_, n, 0u, 0);
    return -1;
  }
  lastRecvOk_ = static_cast<uint32_t>(std::time(nullptr));
  recvBytes_ += static_cast<uint32_t>(n);
  xlprintf("udpc_recvok", "[%s] [%d] OBL_UDPRecvFromNB %d 0x%08X %d, local.\r\n", "udpc_recvok", sock_, n, ntohl(from),
           fromPort);
  if (ip) *ip = from;
  if (port) *port = fromPort;
  return n;
}

void UDPComm::Report() const {
  char b[16];
  nprintf("=== UDPComm_Report ===\r\n");
  // Printed as a constant 0, and the list header below is printed with no entries under it.
  nprintf("\ts_bUseWDial: %d.\r\n", 0);
  nprintf("\ts_sockUDPLocal: %d.\r\n", sock_);
  nprintf("\ts_iWMChanNum: %d.\r\n", wmChannels_);
  nprintf("\t\t\ts_sockUDPs s_u32WDialIPs:\r\n");
  nprintf("\ts_u32LastSendDataOk: %u.\r\n", lastSendOk_);
  nprintf("\ts_u32LastRecvDataOk: %u.\r\n", lastRecvOk_);
  nprintf("\ts_u32HaveSendDataBytes: %u.\r\n", sentBytes_);
  nprintf("\ts_u32HaveRecvDataBytes: %u.\r\n", recvBytes_);
  nprintf("\ts_u32DestIP: %s.\r\n", OBL_U32ToAddr(destIP_, b));
  nprintf("\ts_u16DestPort: %u.\r\n", destPort_);
}

}  // namespace zrp::upload
