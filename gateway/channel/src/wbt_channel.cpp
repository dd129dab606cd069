#include "gwchannel/wbt_channel.h"

#include <poll.h>

#include <algorithm>

#include "vylog/vylog.h"

namespace gw {

WBTChannel::WBTChannel(std::string address, int port, std::string token)
    : address_(std::move(address)),
      port_(port),
      token_(std::move(token)),
      recv_(std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBufferSize)),
      send_(std::make_unique_for_overwrite<std::uint8_t[]>(kSendBufferSize)) {
  VYLOG_DEBUG(vylog_logger(), "WBTChannel::WBTChannel().. addr=%s, port=%d", address_.c_str(), port_);
}

WBTChannel::~WBTChannel() {
  VYLOG_DEBUG(vylog_logger(), "WBTChannel::~WBTChannel().. addr=%s, port=%d", address_.c_str(), port_);
}

int WBTChannel::open() {
  VYLOG_DEBUG(vylog_logger(), "WBTChannel::open.. addr=%s, port=%d", address_.c_str(), port_);
  // The platform's port is a number from an answer: one that is no TCP port would
  // silently name another port once narrowed to 16 bits.
  if (port_ < 0 || port_ > 0xFFFF) {
    VYLOG_ERROR(vylog_logger(), "WBTChannel::open WBT_Create failed! ret=%d", -2);
    return -2;
  }
  hWBT h = nullptr;
  const int ret =
      WBT_Create(address_.c_str(), static_cast<std::uint16_t>(port_), token_.c_str(), nullptr, nullptr, nullptr, &h);
  if (ret != 0) {
    VYLOG_ERROR(vylog_logger(), "WBTChannel::open WBT_Create failed! ret=%d", ret);
    return ret;
  }
  // A frame is admitted by the handlers before the library puts it together, so that a
  // peer that sends large frames makes the channel hold only what they admitted.
  WBT_SetFrameAdmission(h, &WBTChannel::admit_frame, this);
  handle_ = h;
  state_ = State::Connecting;
  return 0;
}

int WBTChannel::admit_frame(void* self, int length) {
  return length >= 0 && static_cast<WBTChannel*>(self)->admit(static_cast<std::size_t>(length)) ? 0 : -1;
}

bool WBTChannel::admit(std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WBTChannelHandler* h : handlers_) {
    if (!h->admit_frame(*this, length)) return false;
  }
  return true;
}

void WBTChannel::close() {
  VYLOG_DEBUG(vylog_logger(), "WBTChannel::close.. addr=%s, port=%d", address_.c_str(), port_);
  if (handle_) {
    WBT_Close(handle_);
    handle_ = nullptr;
  }
}

int WBTChannel::add_handler(WBTChannelHandler* handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.push_back(handler);
  return 0;
}

int WBTChannel::next_outgoing_frame(std::uint8_t*, int&, int&, std::uint16_t&) { return 1; }

int WBTChannel::wait_info(int& fd, short& events) {
  fd = -1;
  events = 0;
  if (state_ == State::Created || !handle_) return kWaitSoon;
  // Frames left by a step that used its turn up are for the next pass at once, after the
  // other channels of the thread have had theirs.
  if (turn_used_up_) return kWaitNow;
  // A refused frame is offered again when the handler may have room: its own pace.
  if (state_ == State::Connected && !take_new_) return kWaitSoon;
  int sock = -1, wanted = 0;
  const int ret = WBT_GetPollInfo(handle_, &sock, &wanted);
  if (ret == 1 || (ret == 0 && sock < 0)) return kWaitSoon;  // no socket of its own to wait on
  if (ret != 0) return kWaitNow;                             // work, or a failure to report
  fd = sock;
  if (wanted & WBT_WAIT_READ) events |= POLLIN;
  if (wanted & WBT_WAIT_WRITE) events |= POLLOUT;
  return kWaitSocket;
}

int WBTChannel::report_error(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WBTChannelHandler* h : handlers_) h->on_error(*this, code);
  return code;
}

void WBTChannel::report_connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WBTChannelHandler* h : handlers_) h->on_connected(*this);
}

int WBTChannel::run() {
  const int ret = step();
  if (ret != 0) report_error(ret);
  return ret;
}

int WBTChannel::step() {
  switch (state_) {
    case State::Connecting: {
      const int ret = WBT_GetConnectStatus(handle_);
      if (ret == 1) return 0;
      if (ret != 0) {
        VYLOG_ERROR(vylog_logger(), "WBTChannel::run WBT_GetConnectStatus failed! ret=%d", ret);
        return ret;
      }
      WBT_SetRecvBufferSize(handle_, kLibraryRecvBuffer);
      state_ = State::Connected;
      report_connected();
      return 0;
    }
    case State::Connected: {
      const int ret = WBT_Run(handle_);
      if (ret != 0 && ret != 1) {
        VYLOG_ERROR(vylog_logger(), "WBTChannel::run WBT_RecvFrame failed! ret=%d", ret);
        return ret;
      }
      send_outgoing();
      return receive();
    }
    default:
      return 0;
  }
}

void WBTChannel::send_outgoing() {
  int length = static_cast<int>(send_size_);
  int type = 0;
  std::uint16_t number = 0;
  int ret = next_outgoing_frame(send_.get(), length, type, number);
  while (ret == 2 && send_size_ <= static_cast<std::size_t>(kMaxRecvBufferSize) / 2) {
    send_size_ *= 2;
    send_ = std::make_unique_for_overwrite<std::uint8_t[]>(send_size_);
    length = static_cast<int>(send_size_);
    ret = next_outgoing_frame(send_.get(), length, type, number);
  }
  if (ret == 0 && length >= 0 && static_cast<std::size_t>(length) <= send_size_) {
    WBT_SendFrame(handle_, send_.get(), length, type, number);  // a failed send is not retried
  }
}

int WBTChannel::receive() {
  turn_used_up_ = false;
  int frames = 0;
  std::size_t bytes = 0;
  for (;;) {
    if (frames >= turn_frames_ || bytes >= turn_bytes_) {
      turn_used_up_ = true;
      return 0;
    }
    if (take_new_) {
      int length = static_cast<int>(recv_size_);
      int type = 0, key = 0;
      std::uint16_t number = 0;
      int ret = WBT_RecvFrame(handle_, recv_.get(), &length, &type, &key, &number);
      if (ret == 2 && length > static_cast<int>(recv_size_) && length <= kMaxRecvBufferSize) {
        // The library keeps the frame and tells its length: take it in a buffer that
        // fits rather than failing every retry on the same frame. The owner admitted the
        // frame, and this copy with it, before the library put it together; the old
        // buffer goes first, so that no more is held than that.
        recv_size_ = static_cast<std::size_t>(length);
        recv_.reset();
        recv_ = std::make_unique_for_overwrite<std::uint8_t[]>(recv_size_);
        continue;
      }
      if (ret == 1) return 0;
      if (ret != 0) {
        VYLOG_ERROR(vylog_logger(), "WBTChannel::run WBT_RecvFrame failed! ret=%d", ret);
        return ret;
      }
      held_type_ = type;
      held_length_ = std::clamp(length, 0, static_cast<int>(recv_size_));
      held_key_ = key;
      held_number_ = number;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    take_new_ = true;
    for (WBTChannelHandler* h : handlers_) {
      if (h->on_frame(*this, held_type_, recv_.get(), held_length_, held_key_ == 1) == 1) {
        take_new_ = false;
        return 0;
      }
    }
    ++frames;
    bytes += static_cast<std::size_t>(held_length_);
  }
}

}  // namespace gw
