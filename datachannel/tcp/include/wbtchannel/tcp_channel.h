// The TCP channel to a media relay, directly or through an outbound proxy: connect, the
// "POST /VTDU" token request and its one-byte answer, then packets both ways with one
// frame in flight each way, keepalives and end of stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "wbtchannel/channel.h"
#include "wbtwire/wire.h"
#include "yst/packet_stepper.h"

namespace wbt {

inline constexpr std::size_t kMaxAddress = 247;  // relay or proxy address text
inline constexpr std::size_t kMaxToken = 63;
inline constexpr std::size_t kMaxProxyField = 63;  // proxy type, user, password
inline constexpr int kDefaultKeepaliveMs = 5000;
// Linux gives up on an unreachable host only after about two minutes; the other side of
// this protocol expects a connect to fail within about 20 s. A channel's own time-out runs
// from its creation until the relay's answer, so a shorter time-out (15 s by default)
// bounds the connect too: a connect that outlived it could only end in a time-out.
inline constexpr std::uint32_t kConnectLimitMs = 20000;

struct ProxySettings {
  std::string type, address, user, password;
  std::uint16_t port = 0;
};

struct TcpChannelArgs {
  const char* address = nullptr;
  std::uint16_t port = 0;
  const char* token = nullptr;
  const char* chid = nullptr;
  const char* chdata = nullptr;
  const char* host = nullptr;
  const ProxySettings* proxy = nullptr;  // null: direct
};

// The opening request (head, XML, NUL) and the keepalive interval that ChData asks for.
// 0; -2 a host with control characters; -4 head and XML of 2800 bytes or more.
int build_open_request(const char* token, const char* chid, const char* chdata, const char* host, std::string& out,
                       int& keepalive_ms);

class ProxyLink;  // the outbound proxy hand-shake while connecting

// Steps of a TCP channel, in order; a step that finishes moves on within the same call.
enum class TcpState {
  Connect,  // resolve the relay (or start the proxy hand-shake) and start the connect
  Probe,    // wait for the connect (or the proxy) to finish
  Request,  // send "POST /VTDU" with the token document
  Answer,   // wait for the one-byte answer
  Data,     // packets both ways
};

class TcpChannel final : public Channel {
 public:
  // Arguments are checked by the caller. 0, -2 or -4 (see build_open_request).
  static int create(const TcpChannelArgs& args, std::unique_ptr<TcpChannel>& out);
  // A channel already in its data phase on a connected socket (made non-blocking).
  static std::unique_ptr<TcpChannel> adopt(int sock, const char* token);
  ~TcpChannel() override;

  int connect_status() override { return step(); }
  int send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) override;
  int send_empty_packet() override;
  int recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) override;
  void drop_recv_frame() override;
  void set_buffer_size(bool recv, int bytes) override;
  int info(ChannelInfo& out) override;
  int poll_info(int& sock, int& events) override;
  int set_frame_admission(wbtwire::FrameAdmit admit, void* user) override {
    assembler_.set_admission(admit, user);
    return 0;
  }

  TcpState state() const { return state_; }
  int keepalive_ms() const { return keepalive_ms_; }
  int timeout_ms() const { return timeout_ms_; }
  // How long resolving and connecting may take from the creation: the connect limit, or
  // the time-out when that is shorter.
  std::uint32_t connect_limit_ms() const { return std::min(kConnectLimitMs, static_cast<std::uint32_t>(timeout_ms_)); }

 private:
  TcpChannel() = default;
  int step();
  int do_step();
  int connect_step(std::uint32_t now);
  int request_step();
  int answer_step(std::uint32_t now);
  int data_step(std::uint32_t now);
  int send_pump(std::uint32_t now);
  int recv_pump(std::uint32_t now);
  // The stepper's parser: a header's payload length or an error; 0 go on, 1 a frame or the
  // end of stream for the caller, or an error.
  long on_header(std::span<const std::uint8_t> head);
  int on_packet(std::span<const std::uint8_t> payload);
  bool frame_in_flight() const { return sender_.in_flight() || packet_is_frame_; }
  void count(std::size_t bytes);
  void enter_data_phase(std::uint32_t now);

  // Where to and as whom.
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::unique_ptr<ProxySettings> proxy_;
  std::unique_ptr<ProxyLink> link_;

  int sock_ = -1;
  TcpState state_ = TcpState::Connect;
  int failed_ = 0;     // the first error; every later step repeats it
  int kind_flag_ = 1;  // 0 for a channel on a caller's socket
  std::string request_;
  int request_progress_ = 0;

  // Send side: the frame in flight is laid out once in the sender; control packets
  // (keepalive, end of stream) have their own 8 bytes.
  wbtwire::FrameSender sender_{wbtwire::Carrier::Tcp};
  std::array<std::uint8_t, wbtwire::kPacketHeaderSize> control_{};
  std::span<const std::uint8_t> packet_;  // the packet in progress
  int packet_progress_ = 0;
  bool packet_is_frame_ = false;
  bool eos_pending_ = false;

  // Receive side. One receive call fills the read-ahead buffer with as many packets as it
  // holds; they are parsed out of it one at a time, and bytes past the frame the caller
  // has not taken yet wait there (as they would in the socket) until it has.
  // Every receive call asks for the same 64 KiB, the start of a packet kept in front of it:
  // a relay held back by the window then refills it in steps of one size, and the reads
  // that follow find whole segments instead of odd remainders.
  yst::PacketStepper stepper_{wbtwire::kPacketHeaderSize,
                              yst::ReadAhead::kDefaultCapacity + wbtwire::kPacketHeaderSize + wbtwire::kMaxRecvPayload,
                              yst::ReadAhead::kDefaultCapacity};
  wbtwire::WBTPacketHeader header_;  // of the packet whose payload is awaited or taken
  wbtwire::FrameAssembler assembler_;
  bool eos_received_ = false;

  int keepalive_ms_ = kDefaultKeepaliveMs;
  int timeout_ms_ = 3 * kDefaultKeepaliveMs;
  std::uint32_t created_ = 0, last_recv_ = 0, last_recv_attempt_ = 0, last_send_ = 0, last_keepalive_ = 0,
                last_fold_ = 0;
  std::uint32_t start_time_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t kb_ = 0, mb_ = 0;
};

}  // namespace wbt
