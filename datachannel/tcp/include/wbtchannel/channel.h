// One media channel behind a WBT handle. Each kind (TCP, UDP through the shared socket or
// straight to a device, caller callbacks) implements these operations with the results of
// the exported calls; the export layer checks the library state and arguments and holds
// the channel's lock around them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace wbt {

// Results shared by every kind.
inline constexpr int kOk = 0;
inline constexpr int kPending = 1;
inline constexpr int kTooSmall = 2;
inline constexpr int kEndOfStream = 3;
inline constexpr int kErrOther = -1;
inline constexpr int kErrBadArg = -2;
inline constexpr int kErrNullHandle = -3;
inline constexpr int kErrNoMemory = -4;
inline constexpr int kErrTimeout = -5;
inline constexpr int kErrConnect = -6;
inline constexpr int kErrSend = -7;
inline constexpr int kErrRecv = -8;
inline constexpr int kErrPeerClosed = -9;
inline constexpr int kErrDisconnect = -11;
inline constexpr int kErrNotProvided = -12;
inline constexpr int kErrNotStarted = -13;

// What poll_info tells a caller that waits between steps.
inline constexpr int kNoWait = 1;     // no socket to wait on: step on the caller's own clock
inline constexpr int kReadyNow = 3;   // the next step has work at once: do not wait
inline constexpr int kWaitRead = 1;   // events: readable
inline constexpr int kWaitWrite = 2;  // events: writable

struct ChannelInfo {
  std::uint32_t start_time = 0;  // seconds since 1970
  std::uint32_t peer_addr = 0;   // network order
  std::uint16_t peer_port = 0;
  std::uint32_t mb = 0, kb = 0;
  int kind_flag = 0;
  const char* token = nullptr;
};

class Channel {
 public:
  virtual ~Channel() = default;

  // One step: 0 data phase, 1 not yet, negative error.
  virtual int connect_status() = 0;
  // WBT_Run: one step; 0 also while connecting, or the negative error.
  virtual int run() {
    const int r = connect_status();
    return r < 0 ? r : 0;
  }
  virtual int send_empty_packet() = 0;
  // One step and, when nothing is in flight, the frame made the frame in flight.
  virtual int send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) = 0;
  // One step and the ready frame: copied and released (buffer), or only described (null).
  virtual int recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) = 0;
  virtual void drop_recv_frame() = 0;
  virtual void set_buffer_size(bool recv, int bytes) = 0;
  // 0, or -1 when the peer's address cannot be read.
  virtual int info(ChannelInfo& out) = 0;
  // What the next step waits for: 0 with the socket and the events (kWaitRead,
  // kWaitWrite) after which it has work; kNoWait; kReadyNow; or the channel's error.
  virtual int poll_info(int& sock, int& events) {
    sock = -1;
    events = 0;
    return kNoWait;
  }
  // WBT_SetFrameAdmission: who is asked before a received frame grows (see
  // wbtwire::FrameAssembler::set_admission). 0, or -12 for a kind that puts no frames
  // together itself.
  virtual int set_frame_admission(int (*admit)(void* user, int bytes), void* user) {
    (void)admit;
    (void)user;
    return kErrNotProvided;
  }
  // WBT_Close, under the lock, once, before the channel is freed: a UDP channel sends its
  // disconnect datagram and leaves the shared socket, a callback channel calls its close
  // function.
  virtual void close() {}

  // Every export holds this around its call. Recursive, like the critical section the
  // callers expect: a caller's callback may come back into its own channel.
  std::recursive_mutex lock;
  // The library generation the channel was made in: after WBT_CleanUp a channel of an
  // older generation only accepts WBT_Close.
  std::uint32_t generation = 0;
  // Set by WBT_Close under the lock: a close that comes back in from a close callback
  // finds it set and returns, so the channel is closed and freed once.
  bool closing = false;
};

}  // namespace wbt
