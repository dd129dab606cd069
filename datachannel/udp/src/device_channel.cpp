/*
 * Runs a UDP channel straight to a device on a socket of its own: made by create (which binds and
 * sends the UCReq after resolving) or by adopt (which takes the caller's socket and session and
 * skips the set-up). Each do_step checks the time-outs, then sends and receives. recv_data fills
 * eight 64 KiB slots with one batch call, splits coalesced slots into per-datagram views, and
 * hands them to on_received one at a time until a frame or end of stream is ready. send_data lays
 * up to 46 numbered pieces back to back in out_ and sends them with one segmented call, keeping
 * any unsent remainder for the next step.
 */
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "media/bytes.h"
#include "obl/obl.h"
#include "wbtudp/udp_channel.h"
#include "yst/ystlog.h"

namespace wbtudp {

// The socket is not bound here; do_step binds it once the address has resolved.
int DeviceUdpChannel::create(const UdpChannelArgs& a, std::unique_ptr<DeviceUdpChannel>& out) {
  std::unique_ptr<DeviceUdpChannel> ch(new (std::nothrow) DeviceUdpChannel());
  if (!ch) return wbt::kErrNoMemory;
  if (const int r = ch->init(a, 0); r != 0) return r;
  if (const int r = ch->init_buffers(); r != 0) return r;
  xprintf("[%s] WBT create UDP device channel, ChID=%s, ChData=%s.\r\n", ch->label(), a.chid ? a.chid : "",
          a.chdata ? a.chdata : "");
  out = std::move(ch);
  return 0;
}

// The caller keeps the socket when null comes back: sock_ is set only after OBL_SetNonBlock
// succeeds, so a failed channel's destructor never closes it.
std::unique_ptr<DeviceUdpChannel> DeviceUdpChannel::adopt(int sock, const char* address, std::uint16_t port,
                                                          std::uint32_t wire_session) {
  std::unique_ptr<DeviceUdpChannel> ch(new (std::nothrow) DeviceUdpChannel());
  if (!ch) return nullptr;
  UdpChannelArgs a;
  a.address = address;
  a.port = port;
  a.token = "";
  if (ch->init(a, 0) != 0) return nullptr;
  if (ch->init_buffers() != 0) return nullptr;
  if (OBL_SetNonBlock(sock, 1) != 0) return nullptr;
  ch->sock_ = sock;
  ch->bind_options();
  ch->adopted_ = true;
  // The id's bytes lie in memory as they go on the wire (big-endian).
  std::uint8_t wire[4];
  std::memcpy(wire, &wire_session, sizeof wire);
  SetupAnswer given;
  given.session_id = media::bytes::get_be32(wire);
  given.alive_ms = kDefaultAliveMs;
  given.timeout_ms = 15000;
  // enter_data_phase moves the channel to the data phase at its creation tick with a 15 s
  // time-out; the sender must be rebuilt after it because only then is session_id_ known.
  ch->enter_data_phase(given, ch->created_);
  ch->sender_ = wbtwire::FrameSender(wbtwire::Carrier::Udd2, ch->session_id_);
  // A host name is looked up on the first steps; until then nothing is sent.
  if (!ch->resolve()) ch->state_ = UdpState::Resolve;
  return ch;
}

// Each receive slot is a fixed window into buf_, so buf_ must never be resized after this or the
// in_ pointers and any pending views would dangle.
int DeviceUdpChannel::init_buffers() {
  try {
    buf_.resize(kRecvBatch * kRecvSlot);
    // Reserving the most views one batch can give keeps push_back from reallocating during a
    // refill.
    views_.reserve(kMaxViews);
    out_.reserve(kSendBatch * wbtwire::kMaxUdd2Datagram);
  } catch (const std::bad_alloc&) {
    return wbt::kErrNoMemory;
  }
  for (int i = 0; i < kRecvBatch; ++i) {
    in_[i].buffer = buf_.data() + static_cast<std::size_t>(i) * kRecvSlot;
    in_[i].size = static_cast<int>(kRecvSlot);
  }
  return 0;
}

void DeviceUdpChannel::bind_options() {
  // Needed again for a socket freshly made by bind_socket; for an adopted one it repeats what
  // adopt did.
  OBL_SetNonBlock(sock_, 1);
  // A device's datagrams may come several to a receive call; this channel's slots hold them.
  OBL_UDPAllowCoalescing(sock_);
}

// Returns the sticky error first, kNoWait while there is no socket to watch, kReadyNow when a step
// would do work without waiting, otherwise 0 with read always wanted and write wanted only while
// laid-out pieces wait in out_.
int DeviceUdpChannel::poll_info(int& sock, int& events) {
  if (failed_ != 0) return failed_;
  sock = sock_;
  events = 0;
  if (sock_ < 0 || state_ == UdpState::Resolve) return wbt::kNoWait;
  // A frame or an end of stream for the caller, or datagrams received and not handled,
  // are work now. The set-up's resends and the keepalives run on the caller's clock.
  if (assembler_.ready() || eos_received_ || view_at_ < views_.size()) return wbt::kReadyNow;
  events = wbt::kWaitRead;
  if (out_count_ > 0) events |= wbt::kWaitWrite;
  return 0;
}

DeviceUdpChannel::~DeviceUdpChannel() {
  if (sock_ >= 0) OBL_CloseSocket(sock_);
}

// The disconnect is tried once; a send that would block is only logged, not retried.
void DeviceUdpChannel::close() {
  if (sock_ < 0 || state_ != UdpState::Data) return;
  const auto bye = wbtwire::control_datagram(wbtwire::DatagramKind::Disconnect, session_id_);
  const int r = send_datagram(bye);
  if (r == 0)
    xlprintf("wbt_udp", "[%s] send disconnect packet ok.\r\n", label());
  else
    xlprintf("wbt_udp", "[%s] I'm sorry to hear that. send disconnect packet failed:%d.\r\n", label(), r);
}

void DeviceUdpChannel::set_buffer_size(bool recv, int bytes) {
  if (sock_ < 0 || bytes <= 0) return;
  setsockopt(sock_, SOL_SOCKET, recv ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes);
}

int DeviceUdpChannel::send_datagram(std::span<const std::uint8_t> d) {
  return OBL_UDPSendToNB(sock_, d.data(), static_cast<int>(d.size()), peer_addr_, peer_port_);
}

int DeviceUdpChannel::bind_socket() {
  sock_ = OBL_UDPBind(0, 0);
  if (sock_ < 0) {
    xprintf("[%s] WBT_UDP2DeviceRun OBL_UDPBind failed.\r\n", label());
    return wbt::kErrOther;
  }
  bind_options();
  set_buffer_size(true, kDeviceBuffer);
  set_buffer_size(false, kDeviceBuffer);
  return 0;
}

// The error check runs before anything else so that a set-up past 9 s or a silent data phase fails
// even while resolving.
int DeviceUdpChannel::do_step(std::uint32_t now) {
  if (const int r = check_timeout(now); r != 0) return r;
  if (state_ == UdpState::Resolve) {
    if (!resolve()) return wbt::kPending;
    if (adopted_) {
      state_ = UdpState::Data;
    } else {
      if (const int r = bind_socket(); r != 0) return r;
      state_ = UdpState::SendRequest;
    }
  }
  switch (state_) {
    case UdpState::SendRequest:
    case UdpState::AwaitAnswer: {
      // setup_step returns kPending while the set-up goes on; anything else, an error included,
      // ends the step.
      if (const int r = setup_step(now); r != wbt::kPending) return r;
      // Receiving in the same step lets a UCRsp that has just come move the channel to Data, which
      // the step then reports as 0.
      if (const int r = recv_data(now); r != 0) return r;
      return state_ == UdpState::Data ? 0 : wbt::kPending;
    }
    case UdpState::Data:
      if (const int r = send_data(now); r != 0) return r;
      if (const int r = recv_data(now); r != 0) return r;
      fold_counters(now);
      return 0;
    case UdpState::Resolve:
      break;
  }
  xprintf("[%s] unknown err, probe status:%d\r\n", label(), static_cast<int>(state_));
  return wbt::kErrOther;
}

// Views point into buf_, so a new batch is read only once every view of the last one has been
// handled; a ready frame stops the loop and leaves the rest for the next step.
int DeviceUdpChannel::recv_data(std::uint32_t now) {
  while (!assembler_.ready() && !eos_received_) {
    if (view_at_ == views_.size()) {
      views_.clear();
      view_at_ = 0;
      const int n = OBL_UDPRecvFromBatchNB(sock_, in_.data(), kRecvBatch);
      // A failed batch receive ends the step like an empty one, with no error.
      if (n <= 0) return 0;
      // Each slot is one datagram, or several of one size back to back.
      for (int i = 0; i < n; ++i) {
        const OBLUDPIn& in = in_[static_cast<std::size_t>(i)];
        const auto* p = static_cast<const std::uint8_t*>(in.buffer);
        if (in.length < 0 || in.segment <= 0) {
          views_.push_back(View{p, in.length, in.addr, in.port});
          continue;
        }
        // For example a slot of 3000 bytes with segment 1400 gives views at 0 (1400 bytes), 1400
        // (1400) and 2800 (200).
        for (int at = 0; at < in.length; at += in.segment)
          views_.push_back(View{p + at, std::min(in.segment, in.length - at), in.addr, in.port});
      }
    }
    if (const int r = on_received(views_[view_at_++], now); r != 0) return r;
  }
  return 0;
}

int DeviceUdpChannel::on_received(const View& in, std::uint32_t now) {
  // Returning 0 drops the datagram without ending the batch.
  if (in.length < 0) return 0;  // cut: larger than any datagram of ours (logged)
  const int n = in.length;
  // Only the device's address is heard, from any port: a device may answer from another
  // port than the one it was asked on.
  if (in.addr != peer_addr_) {
    char from[16];
    xlprintf("wbt_udp", "[%s] drop %d bytes from %s:%d.\r\n", label(), n, OBL_U32ToAddr(in.addr, from), in.port);
    return 0;
  }
  const std::span<const std::uint8_t> d(in.data, static_cast<std::size_t>(n));
  if (d.size() > wbtwire::kMaxPacketSize) {
    xprintf("[%s] drop a datagram of %d bytes: over %d.\r\n", label(), n, static_cast<int>(wbtwire::kMaxPacketSize));
    return 0;
  }
  // The liveness tick and the byte count move for any datagram from the device's address within
  // the size limit, even one dropped below.
  last_recv_ = now;
  count(d.size());
  // The checks run in order, so an answer is taken only when it parses, its token matches, the
  // channel is still setting up, its ErrorCode is 0 and it carries both a session id and a
  // destination port; the peer port and label are changed from the answer before enter_data_phase.
  if (wbtwire::is_setup_answer(d)) {
    SetupAnswer a;
    if (!parse_setup_answer(d, a)) {
      xprintf("[%s] UDP2Device_RecvData drop an answer: not XML.\r\n", label());
    } else if (a.token != token_) {
      xprintf("[%s] UDP2Device_RecvData drop an answer for another token.\r\n", label());
    } else if (state_ == UdpState::Data) {
      xprintf("[%s] UDP2Device_RecvData recv cmd ok, but invalid status %d\r\n", label(), static_cast<int>(state_));
    } else if (a.error_code != 0) {
      xprintf("[%s] UDP2Device_RecvData parser cmd failed, recv err:%d\r\n", label(), a.error_code);
    } else if (!a.has_session) {
      xprintf("[%s] UDP2Device_RecvData recv cmd without SessionID.\r\n", label());
    } else if (!a.has_dst_port) {
      xprintf("[%s] UDP2Device_RecvData recv cmd ok, but invalid port.\r\n", label());
    } else {
      peer_port_ = a.dst_port;
      label_ = address_ + ":" + std::to_string(peer_port_);
      enter_data_phase(a, now);
      sender_ = wbtwire::FrameSender(wbtwire::Carrier::Udd2, session_id_);
    }
    return 0;
  }
  if (d.size() < wbtwire::kUdpHeadSize) {
    xprintf("[%s] UDP2Device_RecvData drop %d bytes: shorter than a tag and session id.\r\n", label(), n);
    return 0;
  }
  if (state_ != UdpState::Data) return 0;  // nothing but the answer counts before it
  // The session id follows the four-byte tag, big-endian.
  const std::uint32_t sid = media::bytes::get_be32(d.data() + 4);
  if (sid != session_id_) {
    xlprintf("wbt_udp", "[%s] udp recv invalid data. %08X != %08X\r\n", label(), sid, session_id_);
    return 0;
  }
  return on_datagram(d, wbtwire::DatagramKind::Piece);
}

int DeviceUdpChannel::send_piece(std::span<const std::uint8_t> d, const char* what) {
  const int r = send_datagram(d);
  // A datagram that would block is kept by the caller for the next step.
  if (r == 1) {
    xlprintf("wbt_udp", "[%s] OBL_UDPSendToNB wouldblock. [-->%s:%d]\r\n", what, address_.c_str(), peer_port_);
    return 1;
  }
  if (r < 0) {
    // A hard error loses this datagram only; the next one is tried.
    xlprintf("wbt_udp", "[%s] OBL_UDPSendToNB failed. [-->%s:%d]\r\n", what, address_.c_str(), peer_port_);
    return 0;
  }
  count(d.size());
  last_send_ = OBL_GetTickCount();
  return 0;
}

int DeviceUdpChannel::send_data(std::uint32_t now) {
  if (!frame_in_flight() && keepalive_due(now)) {
    const auto ka = wbtwire::control_datagram(wbtwire::DatagramKind::Keepalive, session_id_);
    // The keepalive clock moves even when the send fails, so a failed keepalive is not retried
    // until the next one is due.
    last_keepalive_ = now;
    if (send_datagram(ka) == 0) {
      count(ka.size());
      last_send_ = now;
    }
  }
  // Every piece of the frame in flight goes out in this step, many to a system call; a
  // batch that would block is sent first on the next step, so the device never sees a
  // frame with holes of ours. Only a hard error loses pieces.
  for (;;) {
    if (out_count_ == 0) {
      if (!sender_.in_flight()) break;
      lay_batch();
    }
    // The call returns how many datagrams went, 0 when it would block and a negative value on
    // failure.
    const int r = OBL_UDPSendSegmentsNB(sock_, out_.data(), static_cast<int>(out_.size()),
                                        static_cast<int>(wbtwire::kMaxUdd2Datagram), peer_addr_, peer_port_);
    if (r == 0) {
      xlprintf("wbt_udp", "[UDD2] OBL_UDPSendToNB wouldblock. [-->%s:%d]\r\n", address_.c_str(), peer_port_);
      return 0;
    }
    if (r < 0) {
      xlprintf("wbt_udp", "[UDD2] OBL_UDPSendToNB failed. [-->%s:%d]\r\n", address_.c_str(), peer_port_);
      // A failed batch is dropped whole and the loop lays the next one, so a frame is never left
      // half sent by a hard error.
      out_.clear();
      out_count_ = 0;
      continue;
    }
    // The datagrams sent leave the front; a remainder (a batch cut short) waits.
    const std::size_t sent = std::min(out_.size(), static_cast<std::size_t>(r) * wbtwire::kMaxUdd2Datagram);
    count(sent);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(sent));
    out_count_ -= std::min(r, out_count_);
    last_send_ = OBL_GetTickCount();
  }
  // Reached only when every piece has gone, so the end of stream follows the frame and takes the
  // next sequence number; a hard error clears it too, since send_piece then returns 0.
  if (eos_pending_) {
    const auto eos = wbtwire::udd2_end_of_stream(session_id_, send_seq_);
    if (send_piece(eos, "UDD2 end") == 0) {
      ++send_seq_;
      eos_pending_ = false;
    }
  }
  return 0;
}

// Each piece takes the next sequence number as it is laid, so the numbers run on across batches
// and frames.
void DeviceUdpChannel::lay_batch() {
  out_.clear();
  out_count_ = 0;
  std::array<std::uint8_t, wbtwire::kUdd2HeadSize> head;
  while (out_count_ < kSendBatch && sender_.in_flight()) {
    const std::span<const std::uint8_t> piece = sender_.next_piece(send_seq_++, head);
    out_.insert(out_.end(), head.begin(), head.end());
    out_.insert(out_.end(), piece.begin(), piece.end());
    ++out_count_;
  }
}

int DeviceUdpChannel::load_frame(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) {
  const int r = sender_.load(frame, frame_type, number);
  if (r == wbtwire::kErrTooBig)
    xprintf("[%s] WBT_SendFrame a raw frame of %zu bytes does not fit one datagram.\r\n", label(), frame.size());
  return r;
}

}  // namespace wbtudp
