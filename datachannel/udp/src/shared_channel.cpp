/*
 * A UDP channel that shares one socket with other channels. The SharedSocket reads every datagram
 * and routes it by matching against this channel's SharedMember record, which holds the token,
 * label, peer, answer and datagram queue. create initialises the base and joins the member under
 * the socket's lock. Each step then, under the same lock, reads the socket, resolves the peer and
 * runs set-up until an answer lands in the member; after that it sends pending data and drains the
 * member's queue into the assembler. The member leaves before destruction, so the socket keeps no
 * pointer to it afterwards.
 */
#include <mutex>
#include <new>

#include "obl/obl.h"
#include "wbtudp/udp_channel.h"
#include "yst/ystlog.h"

namespace wbtudp {

int SharedUdpChannel::create(const UdpChannelArgs& a, std::shared_ptr<SharedSocket> socket,
                             std::unique_ptr<SharedUdpChannel>& out) {
  std::unique_ptr<SharedUdpChannel> ch(new (std::nothrow) SharedUdpChannel());
  if (!ch) return wbt::kErrNoMemory;
  // A failure here returns before joining; with joined_ still false, the destructor's leave() then
  // does nothing and never touches the null socket_.
  if (const int r = ch->init(a, 1); r != 0) return r;
  ch->socket_ = std::move(socket);
  {
    std::lock_guard<std::mutex> hold(ch->socket_->lock());
    ch->member_.token = ch->token_;
    ch->member_.label = ch->label_;
    // The member's receive stamp starts at creation, so the data-phase timeout counts from then
    // until the first datagram arrives.
    ch->member_.last_recv = ch->created_;
    ch->socket_->join(&ch->member_);
    ch->joined_ = true;
  }
  xprintf("[%s] WBT create UDP channel, ChID=%s, ChData=%s.\r\n", ch->label(), a.chid ? a.chid : "",
          a.chdata ? a.chdata : "");
  out = std::move(ch);
  return 0;
}

SharedUdpChannel::~SharedUdpChannel() { leave(); }

void SharedUdpChannel::leave() {
  if (!joined_) return;
  std::lock_guard<std::mutex> hold(socket_->lock());
  socket_->leave(&member_);
  joined_ = false;
}

void SharedUdpChannel::close() {
  // A disconnect datagram needs a session id, so it is only sent once the data phase has been
  // reached. Whatever the send result, leave() follows.
  if (joined_ && state_ == UdpState::Data) {
    std::lock_guard<std::mutex> hold(socket_->lock());
    if (socket_->fd() < 0) return;  // the library was cleaned up: the socket is gone
    const auto bye = wbtwire::control_datagram(wbtwire::DatagramKind::Disconnect, session_id_);
    const int r = socket_->send_to(bye, peer_addr_, peer_port_);
    if (r == 0)
      xlprintf("wbt_udp", "[%s] send disconnect packet ok.\r\n", label());
    else
      xlprintf("wbt_udp", "[%s] I'm sorry to hear that. send disconnect packet failed:%d.\r\n", label(), r);
  }
  leave();
}

int SharedUdpChannel::send_datagram(std::span<const std::uint8_t> d) {
  return socket_->send_to(d, peer_addr_, peer_port_);
}

int SharedUdpChannel::do_step(std::uint32_t) {
  std::lock_guard<std::mutex> hold(socket_->lock());
  // The clock is read under the socket's lock: another channel's step may have stamped this
  // channel's last receive while this one waited, and that stamp must not lie ahead of now.
  const std::uint32_t now = OBL_GetTickCount();
  if (socket_->fd() < 0) return wbt::kErrOther;  // the library was cleaned up
  // The socket stamps member_.last_recv when it queues data for this channel, possibly during
  // another channel's step; the copy feeds check_timeout.
  last_recv_ = member_.last_recv;
  if (const int r = check_timeout(now); r != 0) return r;
  // Reading comes before the state checks, so the answer this channel waits for, and data for
  // every other member, are routed in this same step.
  socket_->read_all(now);
  if (state_ == UdpState::Resolve) {
    if (!resolve()) return wbt::kPending;
    // The socket matches answers only against resolved members with this address and port, so an
    // answer arriving before this point is dropped.
    member_.addr = peer_addr_;
    member_.port = peer_port_;
    member_.resolved = true;
    state_ = UdpState::SendRequest;
  }
  if (state_ != UdpState::Data) {
    // `answered` is set by the socket's take_answer, which may run during another channel's step.
    if (member_.answered) {
      // Taken by whichever step read it; this answer does not count as a receive.
      member_.answered = false;
      enter_data_phase(member_.answer, now);
    } else {
      return setup_step(now);
    }
  }
  // Order matters here: the outgoing datagram first, then received datagrams, then the per-second
  // byte counters.
  if (const int r = send_data(now); r != 0) return r;
  if (const int r = process_queue(); r != 0) return r;
  fold_counters(now);
  return 0;
}

int SharedUdpChannel::send_data(std::uint32_t now) {
  // A keepalive is only built when nothing else waits to leave, so a frame still in out_ delays
  // it.
  if (out_.empty() && keepalive_due(now)) {
    const auto ka = wbtwire::control_datagram(wbtwire::DatagramKind::Keepalive, session_id_);
    out_.assign(ka.begin(), ka.end());
    last_keepalive_ = now;
  }
  if (!out_.empty()) {
    const int r = send_datagram(out_);
    if (r < 0) {
      xlprintf("wbt_udp", "[%s] OBL_UDPSendToNB failed.\r\n", label());
      return wbt::kErrSend;
    }
    // A result of 1 leaves out_ as it is, so the same bytes are tried again on the next step and
    // are not yet counted.
    if (r == 1) return 0;  // stays in flight for the next step
    xlprintf("wbt_sendudp", "[%s] sent %.4s, %zu bytes.\r\n", label(), reinterpret_cast<const char*>(out_.data()),
             out_.size());
    count(out_.size());
    last_send_ = now;
    out_.clear();
  }
  // End of stream waits until out_ has left. On a result of 1, eos_pending_ stays set, so it is
  // retried on the next step.
  if (eos_pending_ && out_.empty()) {
    const auto eos = wbtwire::udd1_end_of_stream(session_id_);
    const int r = send_datagram(eos);
    if (r < 0) return wbt::kErrSend;
    if (r == 0) {
      count(eos.size());
      last_send_ = now;
      eos_pending_ = false;
    }
  }
  return 0;
}

int SharedUdpChannel::process_queue() {
  // Draining stops while a frame is ready (back-pressure), after end of stream, or when the queue
  // is empty. Bytes are counted when taken here, not when read.
  while (!assembler_.ready() && !eos_received_ && !member_.queue.empty()) {
    const std::vector<std::uint8_t> d = std::move(member_.queue.front());
    member_.queue.pop_front();
    count(d.size());
    // Only "UDD1" frame datagrams are accepted; a "UDD2" piece falls through to the unknown-packet
    // log in on_datagram.
    if (const int r = on_datagram(d, wbtwire::DatagramKind::Frame); r != 0) return r;
  }
  return 0;
}

int SharedUdpChannel::load_frame(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) {
  // The whole frame goes into one datagram in out_. On failure out_ is cleared, so no part of a
  // datagram is sent.
  const int r = wbtwire::build_udd1(out_, session_id_, frame, frame_type, number);
  if (r < 0) {
    out_.clear();
    if (r == wbtwire::kErrTooBig)
      xprintf("[%s] WBT_SendFrame %zu bytes do not fit one datagram of %d.\r\n", label(), frame.size(),
              static_cast<int>(wbtwire::kMaxUdd1Datagram));
    return r;
  }
  return 0;
}

}  // namespace wbtudp
