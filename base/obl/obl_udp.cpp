// UDP sockets: creation, bind, non-blocking send and receive.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "obl/obl.h"
#include "obl_internal.h"

extern "C" {

// Returns a datagram socket whose send and receive buffers are set to obl::kSockBuf and with
// SO_REUSEADDR on, or -1 after logging errno; a socket whose options fail is closed, so no
// descriptor is left open.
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

// addr goes into sin_addr as it stands, so it is in network byte order; port is in host order and
// converted here. Returns the bound socket, or -1 with the socket closed again.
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

// Returns 0 when the kernel took the datagram, 1 when it was not sent now but the send may be
// repeated, and -1 after logging any other error.
int OBL_UDPSendToNB(int sock, const void* data, int length, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  // A negative length sets errno to EINVAL without a system call; EINVAL is not in the retry list
  // below, so the call logs and returns -1.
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

// Returns the datagram's length, with the sender's address (network order) and port (host order)
// stored where the pointers are non-null, or -1 when nothing is waiting, on error, or when the
// datagram did not fit. An empty datagram returns 0, which is distinct from nothing waiting.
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
  // With MSG_TRUNC, n is the full length: a 1500-byte datagram read with size 1200 gives n = 1500,
  // so it is dropped rather than returned cut. A size of 0 or less reads into no room, so any
  // non-empty datagram ends here.
  if (n > size) {
    OBL_U32ToAddr(sa.sin_addr.s_addr, ip);
    OBL_Printf("%d udp recvfrom %s:%d nonblock package is too large.\r\n", sock, ip, ntohs(sa.sin_port));
    return -1;
  }
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

namespace {

// One system call takes at most this many datagrams (and the arrays live on the stack).
constexpr int kBatch = 64;

// Errors after which a batch send simply stops for now and may be repeated.
bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENETUNREACH || err == EINTR;
}

// Errors taken to mean that UDP_SEGMENT is refused; after one, segmentation is switched off for
// every later call.
bool segmentation_refused(int err) {
  return err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT || err == EIO || err == EMSGSIZE;
}

}  // namespace

// Each entry goes out as one datagram gathered from head then body; either part may be empty, and
// a length of 0 or less counts as 0. Returns how many went from the front of the array, so the
// rest can be sent again. It returns -1 only when the very first datagram fails with an error that
// is not retryable.
int OBL_UDPSendToBatchNB(int sock, const OBLUDPOut* datagrams, int count, uint32_t addr, uint16_t port) {
  if (!datagrams || count <= 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  int sent = 0;
  while (sent < count) {
    // Each round sends up to kBatch: 150 datagrams go as 64, 64 and 22.
    const int n = count - sent < kBatch ? count - sent : kBatch;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch][2];
    // Only the n headers in use are zeroed, which also clears their msg_control and msg_flags.
    std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const OBLUDPOut& d = datagrams[sent + i];
      iov[i][0] = iovec{const_cast<void*>(d.head), d.headLength > 0 ? static_cast<std::size_t>(d.headLength) : 0};
      iov[i][1] = iovec{const_cast<void*>(d.body), d.bodyLength > 0 ? static_cast<std::size_t>(d.bodyLength) : 0};
      msgs[i].msg_hdr.msg_name = &sa;
      msgs[i].msg_hdr.msg_namelen = sizeof sa;
      msgs[i].msg_hdr.msg_iov = iov[i];
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    const int r = sendmmsg(sock, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      // The call fails only when its first datagram does.
      if (sent > 0 || would_block(errno)) return sent;
      char ip[16];
      OBL_U32ToAddr(addr, ip);
      OBL_Printf("%d udp sendto %s:%d nonblock failed: %d.\r\n", sock, ip, port, errno);
      return -1;
    }
    sent += r;
    if (r < n) return sent;  // the next one would block or failed: the caller decides
  }
  return sent;
}

// Sends length bytes as datagrams of segment bytes each, the last one shorter. Returns the number
// of datagrams sent, 0 when nothing is given or the send would block, and -1 on other errors.
int OBL_UDPSendSegmentsNB(int sock, const void* data, int length, int segment, uint32_t addr, uint16_t port) {
  if (!data || length <= 0 || segment <= 0) return 0;
  // Rounds up: length 3000 with segment 1200 gives 3 datagrams of 1200, 1200 and 600 bytes.
  const int count = (length + segment - 1) / segment;
  if (count > 1 && obl::library().segmentation.load(std::memory_order_relaxed)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    iovec iov{const_cast<void*>(data), static_cast<std::size_t>(length)};
    // Holds one control header carrying the 16-bit segment size. The alignment is what lets
    // CMSG_FIRSTHDR place a cmsghdr at its start.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A single sendmsg hands over the whole buffer, so success counts all of the datagrams as
    // sent.
    if (n >= 0) return count;
    if (would_block(errno)) return 0;
    if (!segmentation_refused(errno)) {
      char ip[16];
      OBL_U32ToAddr(addr, ip);
      OBL_Printf("%d udp sendto %s:%d nonblock failed: %d.\r\n", sock, ip, port, errno);
      return -1;
    }
    OBL_Printf("%d udp segmentation offload refused: %d; datagrams go in batches.\r\n", sock, errno);
    // The shared flag is cleared for later calls, and this call falls through to the batch path
    // below.
    obl::library().segmentation.store(false, std::memory_order_relaxed);
  }
  // The fallback sends at most kBatch datagrams: 100 segments try only the first 64, and the
  // return value says how many went.
  OBLUDPOut out[kBatch];
  const int n = count < kBatch ? count : kBatch;
  for (int i = 0; i < n; ++i) {
    const int at = i * segment;
    // The datagram at index i starts at i * segment; its body is empty.
    out[i] = OBLUDPOut{static_cast<const char*>(data) + at, length - at < segment ? length - at : segment, nullptr, 0};
  }
  return OBL_UDPSendToBatchNB(sock, out, n, addr, port);
}

// Asks the kernel to coalesce consecutive datagrams into one read (UDP_GRO). Such reads show up in
// the segment field filled by OBL_UDPRecvFromBatchNB. Returns 0 on success and -1 on failure.
int OBL_UDPAllowCoalescing(int sock) {
  int on = 1;
  return setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 0 : -1;
}

// Fills up to min(count, 64) entries and returns how many were received. It returns 0 when none
// are waiting and also on error, which is logged unless the read would block or was interrupted.
int OBL_UDPRecvFromBatchNB(int sock, OBLUDPIn* datagrams, int count) {
  if (!datagrams || count <= 0) return 0;
  const int n = count < kBatch ? count : kBatch;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  // Room for the segment size of coalesced datagrams (an int).
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
  std::memset(msgs, 0, sizeof(mmsghdr) * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    iov[i] = iovec{datagrams[i].buffer, datagrams[i].size > 0 ? static_cast<std::size_t>(datagrams[i].size) : 0};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  // MSG_DONTWAIT with no timeout returns at once with whatever is already queued.
  const int r = recvmmsg(sock, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      OBL_Printf("%d udp recvfrom nonblock failed: %d.\r\n", sock, errno);
    return 0;
  }
  for (int i = 0; i < r; ++i) {
    OBLUDPIn& d = datagrams[i];
    d.addr = from[i].sin_addr.s_addr;
    d.port = ntohs(from[i].sin_port);
    d.length = static_cast<int>(msgs[i].msg_len);
    d.segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        // Three coalesced 1200-byte datagrams read as length 3600 with segment 1200. A size equal
        // to or above the length means a single datagram, so segment stays 0.
        if (size > 0 && size < d.length) d.segment = size;
      }
    }
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
      char ip[16];
      OBL_U32ToAddr(d.addr, ip);
      OBL_Printf("%d udp recvfrom %s:%d nonblock package is too large.\r\n", sock, ip, d.port);
      // A cut datagram is still counted in the return value, with length -1 to mark that it must
      // be skipped.
      d.length = -1;
    }
  }
  return r;
}

}  // extern "C"
