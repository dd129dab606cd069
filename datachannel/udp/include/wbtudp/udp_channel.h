// The UDP channels: a shared-socket channel to a media relay (through the one socket
// WBT_StartUp binds, one whole frame per "UDD1" datagram) and a device channel with a
// socket of its own (frames cut into numbered "UDD2" pieces). Both open with the UCReq /
// UCRsp exchange, resent every 3 s within a 9 s set-up time-out, and then carry
// keepalives, frames, an end of stream and a disconnect.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "obl/obl.h"
#include "wbtchannel/channel.h"
#include "wbtudp/setup.h"
#include "wbtudp/shared_socket.h"
#include "wbtwire/wire.h"

namespace wbtudp {

// An address of this many characters or more is refused; so is a token of 64 or more.
inline constexpr std::size_t kAddressLimit = 247;
inline constexpr std::size_t kTokenLimit = 64;
inline constexpr int kSetupResendMs = 3000;
inline constexpr int kSetupResends = 3;
inline constexpr int kSetupTimeoutMs = 9000;
inline constexpr int kDefaultAliveMs = 5000;
inline constexpr int kDeviceBuffer = 524288;  // a device channel's socket buffers
// Reads take whole datagrams of any size so that an oversize one is seen and dropped
// rather than cut.
inline constexpr std::size_t kReadBuffer = 65536;
// Device channels move datagrams in batches. Up to this many whole pieces of a frame (the
// most that fit one 64 KiB send) leave in one system call: laid back to back, they are cut
// into datagrams by the system (segmentation offload) or sent as a batch. A receive call
// fills up to this many slots, each holding one datagram or, where the system coalesces a
// sender's datagrams, many of the same size back to back.
inline constexpr int kSendBatch = 46;
inline constexpr int kRecvBatch = 8;
inline constexpr std::size_t kRecvSlot = 65536;
// Datagrams the system coalesces into one slot: at most 64 on the systems we run on (the
// list of views grows should one give more).
inline constexpr std::size_t kMaxViews = kRecvBatch * 64;

enum class UdpState { Resolve = 1, SendRequest = 3, AwaitAnswer = 4, Data = 5 };

struct UdpChannelArgs {
  const char* address = nullptr;  // dotted or a host name
  std::uint16_t port = 0;
  const char* token = nullptr;
  const char* chid = nullptr;
  const char* chdata = nullptr;
};

// What both kinds share: the set-up, the time-outs, keepalive timing, the end of stream
// and handing received frames out.
class UdpChannel : public wbt::Channel {
 public:
  int connect_status() override { return step(); }
  int send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) override;
  int send_empty_packet() override;
  int recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) override;
  void drop_recv_frame() override;
  int info(wbt::ChannelInfo& out) override;
  int set_frame_admission(wbtwire::FrameAdmit admit, void* user) override {
    assembler_.set_admission(admit, user);
    return 0;
  }

  UdpState state() const { return state_; }
  int keepalive_ms() const { return keepalive_ms_; }
  int timeout_ms() const { return timeout_ms_; }
  std::uint32_t session_id() const { return session_id_; }
  std::uint16_t peer_port() const { return peer_port_; }

 protected:
  UdpChannel() = default;
  // Builds the set-up request and starts the clocks. 0 or -4.
  int init(const UdpChannelArgs& a, int kind_flag);
  // The first error sticks: every later step repeats it.
  int step();
  virtual int do_step(std::uint32_t now) = 0;
  virtual bool frame_in_flight() const = 0;
  // Lays the caller's frame out as the frame in flight: 0, -2, -4 or -212.
  virtual int load_frame(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) = 0;
  // Sends one datagram to the peer: 0 sent, 1 would block, -1 failed.
  virtual int send_datagram(std::span<const std::uint8_t> d) = 0;

  // -5 once the set-up has taken longer than 9 s from creation, or in the data phase
  // once nothing has come for longer than the time-out.
  int check_timeout(std::uint32_t now);
  // State 1: the peer's address, dotted or from the host-name cache. false: not yet.
  bool resolve();
  // States 3 and 4: sends the request, resends it every 3 s. 1 (still setting up) or an
  // error.
  int setup_step(std::uint32_t now);
  // A set-up answer meant for this channel, already matched by token and source: its
  // session id and intervals, and the data phase.
  void enter_data_phase(const SetupAnswer& a, std::uint32_t now);
  // The rule of the TCP channel: a keepalive is due when the interval has passed since the
  // last one, or the tick has crossed a multiple of it.
  bool keepalive_due(std::uint32_t now) const;
  // One data-phase datagram after its session id was checked: "UDA1" nothing, "UDF1" -11,
  // a frame datagram of the channel's kind (`frames`: "UDD1" or "UDD2") to the assembler;
  // any other tag is ignored. 0 or -11.
  int on_datagram(std::span<const std::uint8_t> d, wbtwire::DatagramKind frames);
  void count(std::size_t bytes) { bytes_ += bytes; }
  void fold_counters(std::uint32_t now);
  const char* label() const { return label_.c_str(); }

  std::string address_;
  std::string label_;  // peer address and port, for log lines
  std::uint16_t peer_port_ = 0;
  std::uint32_t peer_addr_ = 0;  // network order
  std::string token_;
  std::string request_;  // the UCReq text with its NUL
  UdpState state_ = UdpState::Resolve;
  int failed_ = 0;
  int kind_flag_ = 0;
  int resends_ = 0;
  std::uint32_t session_id_ = 0;
  int keepalive_ms_ = kDefaultAliveMs;
  int timeout_ms_ = kSetupTimeoutMs;
  std::uint32_t created_ = 0, last_send_ = 0, last_recv_ = 0, last_keepalive_ = 0, last_fold_ = 0;
  std::uint32_t start_time_ = 0;
  bool eos_pending_ = false;
  bool eos_received_ = false;
  wbtwire::FrameAssembler assembler_;
  std::uint64_t bytes_ = 0;
  std::uint32_t kb_ = 0, mb_ = 0;
};

// A channel to a media relay through the library's shared socket.
class SharedUdpChannel final : public UdpChannel {
 public:
  // The caller checked the arguments. 0 with the channel in state 1 and on the socket's
  // list, or -4.
  static int create(const UdpChannelArgs& a, std::shared_ptr<SharedSocket> socket,
                    std::unique_ptr<SharedUdpChannel>& out);
  ~SharedUdpChannel() override;
  void close() override;
  // The shared socket's buffers are the library's: nothing to set per channel.
  void set_buffer_size(bool, int) override {}

 private:
  SharedUdpChannel() = default;
  int do_step(std::uint32_t now) override;
  bool frame_in_flight() const override { return !out_.empty(); }
  int load_frame(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) override;
  int send_datagram(std::span<const std::uint8_t> d) override;
  int send_data(std::uint32_t now);
  int process_queue();
  void leave();

  std::shared_ptr<SharedSocket> socket_;
  SharedMember member_;
  bool joined_ = false;
  // The datagram in flight: a keepalive or one whole frame, sent on the next step that can.
  std::vector<std::uint8_t> out_;
};

// A channel straight to a device, on a UDP socket of its own.
class DeviceUdpChannel final : public UdpChannel {
 public:
  // The caller checked the arguments. 0 with the channel in state 1, or -4.
  static int create(const UdpChannelArgs& a, std::unique_ptr<DeviceUdpChannel>& out);
  // A channel already in its data phase on the caller's socket (made non-blocking and
  // taken over); `wire_session` holds the session id's wire bytes as they lie in memory.
  // Null when the socket cannot be made non-blocking or memory is short.
  static std::unique_ptr<DeviceUdpChannel> adopt(int sock, const char* address, std::uint16_t port,
                                                 std::uint32_t wire_session);
  ~DeviceUdpChannel() override;
  void close() override;
  void set_buffer_size(bool recv, int bytes) override;
  int poll_info(int& sock, int& events) override;

 private:
  DeviceUdpChannel() = default;
  // The receive slots over buf_. 0 or -4.
  int init_buffers();
  int do_step(std::uint32_t now) override;
  bool frame_in_flight() const override { return sender_.in_flight() || out_count_ > 0; }
  int load_frame(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) override;
  int send_datagram(std::span<const std::uint8_t> d) override;
  int bind_socket();
  int recv_data(std::uint32_t now);
  int send_data(std::uint32_t now);
  // 0 sent (or dropped after a hard error), 1 would block.
  int send_piece(std::span<const std::uint8_t> d, const char* what);

  // One datagram received: its bytes and source.
  struct View {
    const std::uint8_t* data;
    int length;  // -1: it did not fit its slot
    std::uint32_t addr;
    std::uint16_t port;
  };
  int on_received(const View& d, std::uint32_t now);
  // Lays the next pieces of the frame in flight back to back in out_ (their heads written
  // in front of each); the datagrams waiting there.
  void lay_batch();
  void bind_options();

  int sock_ = -1;
  bool adopted_ = false;  // made by adopt: no set-up
  wbtwire::FrameSender sender_{wbtwire::Carrier::Udd2};
  // Pieces laid out and not yet sent, in order; what would block stays for the next step.
  std::vector<std::uint8_t> out_;
  int out_count_ = 0;  // datagrams in out_, every one kMaxUdd2Datagram long but the last
  std::uint16_t send_seq_ = 0;
  // Datagrams received and not handled yet: a frame completed before the end of a batch
  // leaves the rest here, in order, for the next step.
  std::vector<std::uint8_t> buf_;
  std::array<OBLUDPIn, kRecvBatch> in_{};
  std::vector<View> views_;
  std::size_t view_at_ = 0;
};

}  // namespace wbtudp
