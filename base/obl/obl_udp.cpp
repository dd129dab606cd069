// UDP sockets: creation, bind, non-blocking send and receive.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "obl/obl.h"
#include "obl_internal.h"

extern "C" {

int OBL_UDPSocket(void) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) {
    OBL_Printf("udp socket failed: %d.\r\n", errno);
    return -1;
  }
  int buf = obl::kSockBuf;
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    OBL_Printf("udp socket failed: %d.\r\n", errno);
    close(s);
    return -1;
  }
  return s;
}

int OBL_UDPBind(uint32_t addr, uint16_t port) {
  char ip[16];
  OBL_U32ToAddr(addr, ip);
  OBL_Printf("udp bind: %s:%d.\r\n", ip, port);
  int s = OBL_UDPSocket();
  if (s < 0) return -1;
  OBL_Printf("%d udp bind %s:%d sock ok.\r\n", s, ip, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    OBL_Printf("%d udp bind %s:%d failed: %d.\r\n", s, ip, port, errno);
    OBL_CloseSocket(s);
    return -1;
  }
  OBL_Printf("%d udp bind %s:%d ok.\r\n", s, ip, port);
  return s;
}

int OBL_UDPSendToNB(int sock, const void* data, int length, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  ssize_t n = length < 0 ? (errno = EINVAL, -1)
                         : sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n >= 0) return 0;
  // A firewall that drops on output (EPERM) is as passing as a full buffer: not sent now.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENETUNREACH || errno == EINTR ||
      errno == EPERM)
    return 1;
  char ip[16];
  OBL_U32ToAddr(addr, ip);
  OBL_Printf("%d udp sendto %s:%d nonblock failed: %d.\r\n", sock, ip, port, errno);
  return -1;
}

int OBL_UDPRecvFromNB(int sock, void* buffer, int size, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC makes the kernel report the datagram's real length, so a cut datagram is seen.
  ssize_t n = recvfrom(sock, buffer, size > 0 ? static_cast<size_t>(size) : 0, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[16];
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    int err = errno;
    OBL_U32ToAddr(sa.sin_addr.s_addr, ip);
    OBL_Printf("%d udp recvfrom %s:%d nonblock failed: %d.\r\n", sock, ip, ntohs(sa.sin_port), err);
    return -1;
  }
  if (n > size) {
    OBL_U32ToAddr(sa.sin_addr.s_addr, ip);
    OBL_Printf("%d udp recvfrom %s:%d nonblock package is too large.\r\n", sock, ip, ntohs(sa.sin_port));
    return -1;
  }
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

}  // extern "C"
