// Helpers shared by the socket files of Ombrel; not exported.
#pragma once

#include <cstdint>

namespace obl {

inline constexpr const char* kVersion = "v2.2021.1.24";
inline constexpr int kSockBuf = 65536;

// Applies the TCP options every socket of ours carries (blocking, 64 KiB buffers,
// TCP_NODELAY, SO_KEEPALIVE). Returns false with errno set when one cannot be set.
bool apply_tcp_options(int sock);
// Waits for one event on sock; timeout in ms, -1 without limit. Returns poll's result
// and the revents, retrying after EINTR with the time that is left.
int poll_one(int sock, short events, int timeoutMs, short* revents);
// The pending error of a socket (SO_ERROR), or errno when it cannot be read.
int pending_error(int sock);

}  // namespace obl
