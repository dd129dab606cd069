/*
 * Base logic of a UDP channel, driven by step(). init builds the set-up request once. The channel
 * then moves through Resolve, SendRequest and AwaitAnswer, where the request is resent up to
 * kSetupResends times, into Data. In Data, the subclass's do_step sends keepalives and frames and
 * feeds received datagrams to the frame assembler. A negative step result is stored and returned
 * by every later step, so a failed channel stays failed. Elapsed times use wrapping tick
 * differences.
 */
#include <cstring>
#include <ctime>

#include "obl/obl.h"
#include "wbtudp/udp_channel.h"
#include "yst/dns.h"
#include "yst/ystlog.h"

namespace wbtudp {
namespace {

// Ticks wrap: compare them only through unsigned differences.
std::uint32_t since(std::uint32_t now, std::uint32_t then) { return now - then; }

}  // namespace

int UdpChannel::init(const UdpChannelArgs& a, int kind_flag) {
  if (const int r = build_setup_request(a.token, a.chid, a.chdata, request_); r != 0) return r;
  address_ = a.address;
  peer_port_ = a.port;
  token_ = a.token;
  kind_flag_ = kind_flag;
  label_ = address_ + ":" + std::to_string(peer_port_);
  const std::uint32_t now = OBL_GetTickCount();
  // Every timer starts at creation, so timeouts and keepalives count from there.
  created_ = last_send_ = last_recv_ = last_keepalive_ = last_fold_ = now;
  start_time_ = static_cast<std::uint32_t>(std::time(nullptr));
  return 0;
}

int UdpChannel::step() {
  if (failed_ != 0) return failed_;
  const int r = do_step(OBL_GetTickCount());
  // Only negative results are latched; 0 and any non-negative result leave the channel usable.
  if (r < 0) failed_ = r;
  return r;
}

int UdpChannel::check_timeout(std::uint32_t now) {
  // The set-up is bounded from creation: whatever else a peer sends meanwhile (keepalives
  // of a session we never got the answer of) does not prolong it.
  const std::uint32_t from = state_ == UdpState::Data ? last_recv_ : created_;
  if (since(now, from) <= static_cast<std::uint32_t>(timeout_ms_)) return 0;
  xprintf("[%s] WBT UDP timeout:%dms.\r\n", label(), timeout_ms_);
  return wbt::kErrTimeout;
}

bool UdpChannel::resolve() {
  const std::uint32_t addr = DNS_QueryIP(address_.c_str());
  // A result of 0 counts as not resolved yet, and the caller retries on its next step.
  if (addr == 0) return false;
  peer_addr_ = addr;
  return true;
}

int UdpChannel::setup_step(std::uint32_t now) {
  // The request is resent once more than kSetupResendMs has passed since the last send, at most
  // kSetupResends times. After that, only the timeout ends the wait.
  if (state_ == UdpState::AwaitAnswer && resends_ < kSetupResends &&
      since(now, last_send_) > static_cast<std::uint32_t>(kSetupResendMs)) {
    ++resends_;
    state_ = UdpState::SendRequest;
  }
  if (state_ == UdpState::SendRequest) {
    const int r = send_datagram({reinterpret_cast<const std::uint8_t*>(request_.data()), request_.size()});
    if (r < 0) return wbt::kErrSend;
    // On a result of 1 the state stays SendRequest, so the next step tries the send again.
    if (r == 0) {
      xprintf("[%s] OBL_UDPSendToNB ok,%s,%d,%d.\r\n", label(), address_.c_str(), peer_port_, resends_);
      last_send_ = now;
      state_ = UdpState::AwaitAnswer;
    }
  }
  // The result is pending even after a successful send, since only a stored answer moves the
  // channel on.
  return wbt::kPending;
}

void UdpChannel::enter_data_phase(const SetupAnswer& a, std::uint32_t now) {
  session_id_ = a.session_id;
  // The answer's intervals replace the channel's; the parser's defaults are 5000 and 30000 ms.
  keepalive_ms_ = a.alive_ms;
  timeout_ms_ = a.timeout_ms;
  last_keepalive_ = now;
  state_ = UdpState::Data;
  xprintf("[%s] WBT UDP register ok, session %08X, ka=%dms, timeout=%dms.\r\n", label(), session_id_, keepalive_ms_,
          timeout_ms_);
}

bool UdpChannel::keepalive_due(std::uint32_t now) const {
  const auto ka = static_cast<std::uint32_t>(keepalive_ms_);
  // A keepalive is due after more than `ka` ms, or when `now` crosses a multiple of `ka`. With ka
  // = 5000, last = 4900 and now = 5100, it is due after 200 ms.
  return since(now, last_keepalive_) > ka || now / ka != last_keepalive_ / ka;
}

int UdpChannel::on_datagram(std::span<const std::uint8_t> d, wbtwire::DatagramKind frames) {
  wbtwire::Datagram g;
  if (wbtwire::parse_datagram(d, g) != 0) {
    xprintf("[%s] ParserUDPData drop %zu bytes: shorter than its heads.\r\n", label(), d.size());
    return 0;
  }
  switch (g.kind) {
    case wbtwire::DatagramKind::Keepalive:
      return 0;
    case wbtwire::DatagramKind::Disconnect:
      xprintf("[%s] WBT UDP peer disconnected.\r\n", label());
      return wbt::kErrDisconnect;
    case wbtwire::DatagramKind::Frame:
    case wbtwire::DatagramKind::Piece: {
      // A frame kind this channel was not set up for falls through to the unknown-packet log.
      if (g.kind != frames) break;
      const int r = g.kind == wbtwire::DatagramKind::Frame ? assembler_.on_udd1(g) : assembler_.on_udd2(g);
      if (r == wbtwire::kRecvEnd) {
        eos_received_ = true;
      } else if (r < 0) {
        // A frame datagram that cannot be used loses its frame, never the channel.
        xprintf("[%s] ParserUDPData drop a frame datagram: %d.\r\n", label(), r);
      }
      return 0;
    }
    case wbtwire::DatagramKind::Unknown:
      break;
  }
  xlprintf("wbt_udp", "[%s] ParserUDPData recv unknown packet.\r\n", label());
  return 0;
}

void UdpChannel::fold_counters(std::uint32_t now) {
  // Once a second, whole KB move out of bytes_ and whole MB out of kb_. For example, bytes_ = 3000
  // adds 2 to kb_ and leaves 952.
  if (since(now, last_fold_) < 1000) return;
  last_fold_ = now;
  kb_ += static_cast<std::uint32_t>(bytes_ / 1024);
  bytes_ %= 1024;
  mb_ += kb_ / 1024;
  kb_ %= 1024;
}

int UdpChannel::send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) {
  // A failed channel, or one still setting up, returns before anything is loaded.
  if (const int r = step(); r != 0) return r;
  // Only one frame is loaded at a time.
  if (frame_in_flight()) return wbt::kPending;
  const int r = load_frame(std::span<const std::uint8_t>(frame, static_cast<std::size_t>(length)),
                           static_cast<std::uint8_t>(frame_type), number);
  if (r != 0) return r;
  xlprintf("wbt_send", "[%s] WBT send frame: type=%d len=%d no=%u\r\n", label(), frame_type, length, number);
  // The second step tries to send the new frame at once.
  return step();
}

int UdpChannel::send_empty_packet() {
  // A second call while an end is already waiting reports pending without queuing another.
  if (eos_pending_) return wbt::kPending;
  eos_pending_ = true;
  return 0;
}

int UdpChannel::recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) {
  if (const int r = step(); r != 0) return r;
  if (eos_received_) {
    eos_received_ = false;  // reported once
    return wbt::kEndOfStream;
  }
  if (!assembler_.ready()) return wbt::kPending;
  // Type and number are copied for the log, because hand_out with a buffer releases the frame.
  const wbtwire::ReceivedFrame f = assembler_.frame();
  if (!assembler_.hand_out(buffer, length, frame_type, key, number)) return wbt::kTooSmall;
  // Without a buffer, only the size is reported and the frame stays held, so nothing is logged.
  if (buffer)
    xlprintf("wbt_recv", "[%s] WBT recv frame: type=%d len=%d no=%u.\r\n", label(), f.type, *length, f.number);
  return 0;
}

void UdpChannel::drop_recv_frame() {
  if (assembler_.ready()) assembler_.release();
}

int UdpChannel::info(wbt::ChannelInfo& out) {
  out.start_time = start_time_;
  out.mb = mb_;
  out.kb = kb_;
  out.kind_flag = kind_flag_;
  out.token = token_.c_str();
  // The fields above are filled in even when this returns an error.
  if (peer_addr_ == 0) return wbt::kErrOther;  // not resolved yet
  out.peer_addr = peer_addr_;
  out.peer_port = peer_port_;
  return 0;
}

}  // namespace wbtudp
