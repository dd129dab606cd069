// One media channel of the data channel library, as the gateway's plays and downloads use
// it: created with the relay address, port and token the platform answered, opened, then
// stepped by its owner's worker thread with run(), which turns the library's polled calls
// into callbacks on the channel's handlers. A handler may refuse a frame; the channel then
// keeps it and offers it again on the next run() (back-pressure without copying).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wbt/wbt.h"

namespace gw {

class WBTChannel;

class WBTChannelHandler {
 public:
  // The channel has reached its data phase.
  virtual void on_connected(WBTChannel& channel) = 0;
  // The channel failed with this library code (3: end of stream). Final for the channel.
  virtual void on_error(WBTChannel& channel, int code) = 0;
  // One received frame; `data` points into the channel's buffer and is valid only during
  // the call. 1 refuses the frame (offered again on the next run), anything else takes it.
  virtual int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) = 0;
  // Asked before the channel holds more of a frame being received: whenever the frame would
  // grow past the longest length admitted so far, whether it may grow to `length` bytes.
  // false refuses, and the channel fails with the library's -4 (the handler knows why). A
  // handler that keeps no account of memory admits every frame.
  virtual bool admit_frame(WBTChannel& channel, std::size_t length) {
    (void)channel;
    (void)length;
    return true;
  }

 protected:
  ~WBTChannelHandler() = default;
};

class WBTChannel {
 public:
  enum class State { Created = 1, Connecting = 2, Connected = 3 };
  static constexpr int kRecvBufferSize = 0x400000;      // 4 MiB
  static constexpr int kMaxRecvBufferSize = 0x1000000;  // a larger frame ends the channel
  static constexpr int kSendBufferSize = 0x80000;       // 512 KiB, doubled on demand
  static constexpr int kLibraryRecvBuffer = 102400;     // socket buffer once connected
  // What one run() hands its handlers at most: a relay that never pauses would otherwise
  // keep its owner's thread for itself, and every other channel of that thread waiting. A
  // frame that passes the byte figure on its own still goes whole.
  static constexpr int kTurnFrames = 64;
  static constexpr std::size_t kTurnBytes = 1024 * 1024;

  WBTChannel(std::string address, int port, std::string token);
  // Does not close the library handle: owners call close() first.
  virtual ~WBTChannel();
  WBTChannel(const WBTChannel&) = delete;
  WBTChannel& operator=(const WBTChannel&) = delete;

  // 0 and connecting, or the library's code (the state stays created).
  virtual int open();
  virtual void close();
  // One step: 0 fine, otherwise the failure code, already passed to every handler. A step
  // takes frames until the library has none ready, a handler refuses one, or the step's
  // turn is used up (turn_used_up(); the rest waits for the next step).
  virtual int run();
  // The owner's bound on one step, in frames and bytes taken by the handlers (at least one
  // frame a step); set before the channel runs.
  void set_turn(int frames, std::size_t bytes) {
    turn_frames_ = frames < 1 ? 1 : frames;
    turn_bytes_ = bytes;
  }
  // The last step ended at its bound: frames may wait in the library for the next step.
  bool turn_used_up() const { return turn_used_up_; }
  // The hook for a frame to send: 1 nothing, 0 `length` bytes of `type` with `number` in
  // `buffer`, 2 the buffer (of `length` bytes) is too small.
  virtual int next_outgoing_frame(std::uint8_t* buffer, int& length, int& type, std::uint16_t& number);

  // Handlers are called in the order they were added and are not owned.
  int add_handler(WBTChannelHandler* handler);
  // After run(), on the owner's thread: what the next run() waits for. kWaitSocket: `fd`
  // becoming ready for `events` (POLLIN, POLLOUT); kWaitSoon: nothing to wait on (no
  // socket of its own yet, or a frame waits for a handler), run again after a short
  // interval; kWaitNow: the library has work at once, or the last step used its turn up. A
  // channel that sends frames of its own overrides it.
  enum { kWaitSocket = 0, kWaitSoon = 1, kWaitNow = 2 };
  virtual int wait_info(int& fd, short& events);

  State state() const { return state_; }
  hWBT handle() const { return handle_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  std::size_t recv_buffer_size() const { return recv_size_; }

 protected:
  // What the library asks before a received frame grows to `length` (test channels ask in
  // its place): true when every handler admits it. On the thread that runs the channel.
  bool admit(std::size_t length);
  // Tells every handler about a failure; returns the code.
  int report_error(int code);
  void report_connected();

 private:
  int step();
  int receive();
  void send_outgoing();
  static int admit_frame(void* self, int length);

  // Lock discipline: mutex_ guards the handler list and is held around every handler call
  // (reports, frames, admissions); no handler calls into its channel from a callback (none
  // re-enters the lock), and the library is called outside it. The rest of the channel is
  // touched only by the one worker thread that drives it.
  std::mutex mutex_;
  std::vector<WBTChannelHandler*> handlers_;

  State state_ = State::Created;
  hWBT handle_ = nullptr;
  std::string address_;
  int port_;
  std::string token_;  // never logged

  std::unique_ptr<std::uint8_t[]> recv_;
  std::size_t recv_size_ = kRecvBufferSize;
  std::unique_ptr<std::uint8_t[]> send_;
  std::size_t send_size_ = kSendBufferSize;

  // The frame last received; while take_new_ is clear it waits in recv_ for a handler.
  bool take_new_ = true;
  int held_type_ = 0;
  int held_length_ = 0;
  int held_key_ = 0;
  std::uint16_t held_number_ = 0;
  int turn_frames_ = kTurnFrames;
  std::size_t turn_bytes_ = kTurnBytes;
  bool turn_used_up_ = false;
};

}  // namespace gw
