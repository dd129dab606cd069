// Moving whole messages over TCP sockets: blocking fills, and non-blocking fills, head
// reads and sends that keep their progress in the caller's counter.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "obl/obl.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {

// Windows' send of a large block stalls the caller for long; the system sends in pieces
// of at most this many bytes.
constexpr int kSendChunk = 1400;

// Progress outside [0, target] would move the buffer pointer out of the caller's buffer.
bool progress_ok(const int* progress, int target) { return progress && *progress >= 0 && *progress <= target; }

int recv_data_nb(int sock, void* buffer, int* progress, int target, bool closeIsMinus2) {
  if (!buffer || !progress_ok(progress, target)) {
    xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, -1);
    return -1;
  }
  if (*progress == target) {
    *progress = 0;
    return 0;
  }
  char* at = static_cast<char*>(buffer) + *progress;
  int n = closeIsMinus2 ? OBL_TCPRecvNB2(sock, at, target - *progress) : OBL_TCPRecvNB(sock, at, target - *progress);
  if (n == -2) {
    xprintf("%d tcp recv data nonblock gracefully failed: %d.\r\n", sock, n);
    return -2;
  }
  if (n < 0) {
    xprintf("%d tcp recv data nonblock failed: %d.\r\n", sock, n);
    return -1;
  }
  if (n == 0) return 1;
  *progress += n;
  if (*progress < target) return 2;
  *progress = 0;
  return 0;
}

}  // namespace

extern "C" {

int YST_TCPRecvData(int sock, void* buffer, int length, int timeoutSec) {
  int got = 0;
  while (got < length) {
    int n = OBL_TCPRecv(sock, static_cast<char*>(buffer) + got, length - got, timeoutSec);
    if (n <= 0) {
      xprintf("%d tcp recv data failed.\r\n", sock);
      return 0;
    }
    got += n;
  }
  return 1;
}

int YST_TCPRecvByte(int sock, uint8_t* byte, int timeoutSec) { return YST_TCPRecvData(sock, byte, 1, timeoutSec); }

int YST_TCPRecvDataNB(int sock, void* buffer, int* progress, int target) {
  return recv_data_nb(sock, buffer, progress, target, false);
}

int YST_TCPRecvDataNB2(int sock, void* buffer, int* progress, int target) {
  return recv_data_nb(sock, buffer, progress, target, true);
}

int YST_TCPRecvHeadNB(int sock, char* buffer, int size, int* progress, const char* terminator) {
  if (!buffer || !terminator || !progress || *progress < 0 || size < 1) {
    xprintf("%d tcp recv head nonblock failed.\r\n", sock);
    return -1;
  }
  const size_t termLen = std::strlen(terminator);
  bool moved = false;
  for (;;) {
    // One byte at a time so that not a byte of the body behind the head is taken.
    if (*progress >= size - 1) {
      xprintf("%d tcp recv head nonblock overflow.\r\n", sock);
      return -2;
    }
    int n = OBL_TCPRecvNB(sock, buffer + *progress, 1);
    if (n < 0) {
      xprintf("%d tcp recv head nonblock failed.\r\n", sock);
      return -1;
    }
    if (n == 0) return moved ? 2 : 1;
    moved = true;
    ++*progress;
    buffer[*progress] = '\0';
    const size_t have = static_cast<size_t>(*progress);
    if (termLen > 0 && have >= termLen && std::memcmp(buffer + have - termLen, terminator, termLen) == 0) {
      *progress = 0;
      return 0;
    }
  }
}

int YST_TCPSendDataNB(int sock, const void* data, int* progress, int total) {
  if (!data || !progress_ok(progress, total)) {
    xprintf("%d tcp send data nonblock failed: %d.\r\n", sock, EINVAL);
    return -1;
  }
  bool moved = false;
  const char* bytes = static_cast<const char*>(data);
  while (*progress < total) {
    int chunk = total - *progress < kSendChunk ? total - *progress : kSendChunk;
    ssize_t n = send(sock, bytes + *progress, static_cast<size_t>(chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return moved ? 2 : 1;
      xprintf("%d tcp send data nonblock failed: %d.\r\n", sock, errno);
      return -1;
    }
    if (n > 0) moved = true;
    *progress += static_cast<int>(n);
  }
  *progress = 0;
  return 0;
}

}  // extern "C"
