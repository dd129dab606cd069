/*
 * Owns one UDP socket used by several channels, each registered as a raw SharedMember pointer.
 * read_all drains up to kMaxReadsPerStep datagrams per call through one buffer and routes each of
 * them. Set-up answers go to a resolved member by token, address and port. Data goes to a member
 * in its data phase by session id, address and port, and a copy is appended to that member's
 * queue. A member must leave before it is destroyed. shut empties the list and sets fd_ to -1,
 * which send_to and read_all check.
 */
#include "wbtudp/shared_socket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/bytes.h"
#include "obl/obl.h"
#include "wbtudp/udp_channel.h"
#include "wbtwire/wire.h"
#include "yst/ystlog.h"

namespace wbtudp {

SharedSocket::SharedSocket(int fd) : fd_(fd), buf_(kReadBuffer) {}

SharedSocket::~SharedSocket() {
  if (fd_ >= 0) OBL_CloseSocket(fd_);
}

void SharedSocket::join(SharedMember* m) { members_.push_back(m); }

void SharedSocket::leave(SharedMember* m) {
  members_.erase(std::remove(members_.begin(), members_.end(), m), members_.end());
  // Swapping with an empty deque also frees the memory of datagrams still queued.
  std::deque<std::vector<std::uint8_t>>().swap(m->queue);
}

void SharedSocket::shut() {
  members_.clear();
  if (fd_ >= 0) OBL_CloseSocket(fd_);
  fd_ = -1;
}

int SharedSocket::send_to(std::span<const std::uint8_t> data, std::uint32_t addr, std::uint16_t port) {
  if (fd_ < 0) return -1;
  return OBL_UDPSendToNB(fd_, data.data(), static_cast<int>(data.size()), addr, port);
}

void SharedSocket::read_all(std::uint32_t now) {
  for (int i = 0; fd_ >= 0 && i < kMaxReadsPerStep; ++i) {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    const int n = OBL_UDPRecvFromNB(fd_, buf_.data(), static_cast<int>(buf_.size()), &addr, &port);
    // A negative count ends this round early, with nothing more read until the next call.
    if (n < 0) return;
    const std::span<const std::uint8_t> d(buf_.data(), static_cast<std::size_t>(n));
    char from[16];
    // The size check comes first, so a datagram over 1400 bytes is dropped even if it is an
    // answer. Answers are recognised before the short-length check.
    if (d.size() > wbtwire::kMaxPacketSize) {
      xlprintf("wbt_udp", "AddUDPData drop %d bytes from %s:%d: over %d.\r\n", n, OBL_U32ToAddr(addr, from), port,
               static_cast<int>(wbtwire::kMaxPacketSize));
    } else if (wbtwire::is_setup_answer(d)) {
      take_answer(d, addr, port);
    } else if (d.size() < wbtwire::kUdpHeadSize) {
      xprintf("AddUDPData drop %d bytes from %s:%d: shorter than a tag and session id.\r\n", n,
              OBL_U32ToAddr(addr, from), port);
    } else {
      take_data(d, addr, port, now);
    }
  }
}

void SharedSocket::take_answer(std::span<const std::uint8_t> d, std::uint32_t addr, std::uint16_t port) {
  SetupAnswer a;
  char from[16];
  if (!parse_setup_answer(d, a)) {
    xprintf("AddUDPData drop an answer from %s:%d: not XML.\r\n", OBL_U32ToAddr(addr, from), port);
    return;
  }
  for (SharedMember* m : members_) {
    // Every test must pass. The first matching member takes the answer, whether it is accepted or
    // refused, and the loop returns.
    if (!m->resolved || m->token != a.token || m->addr != addr || m->port != port) continue;
    // A second answer for a member already in its data phase is logged and ignored.
    if (m->data_phase) {
      xprintf("[%s] AddUDPData recv cmd ok, but invalid status %d\r\n", m->label.c_str(),
              static_cast<int>(UdpState::Data));
    } else if (a.error_code != 0) {
      xprintf("[%s] AddUDPData parser cmd failed, recv err:%d\r\n", m->label.c_str(), a.error_code);
    } else if (!a.has_session) {
      xprintf("[%s] AddUDPData recv cmd without SessionID.\r\n", m->label.c_str());
    } else {
      // data_phase and session_id are set here, so take_data routes this session's datagrams at
      // once, before the channel's own step reads `answered`.
      m->data_phase = true;
      m->session_id = a.session_id;
      m->answered = true;
      m->answer = a;
    }
    return;
  }
  // A token that no channel has, or the right token from another peer.
  xlprintf("wbt_udp", "AddUDPData drop an answer from %s:%d: no channel.\r\n", OBL_U32ToAddr(addr, from), port);
}

void SharedSocket::take_data(std::span<const std::uint8_t> d, std::uint32_t addr, std::uint16_t port,
                             std::uint32_t now) {
  // read_all only passes datagrams of at least kUdpHeadSize (8) bytes here, so bytes 4 to 7 exist.
  const std::uint32_t sid = media::bytes::get_be32(d.data() + 4);  // bytes 4 to 7, big-endian
  for (SharedMember* m : members_) {
    if (!m->data_phase || m->session_id != sid || m->addr != addr || m->port != port) continue;
    // A full queue loses its oldest datagram. The log shows the 1st, 257th, 513th drop and so on,
    // because the test uses the value before the increment.
    if (m->queue.size() >= kMaxQueued) {
      m->queue.pop_front();
      if (m->dropped++ % 256 == 0)
        xprintf("[%s] AddUDPData queue full, oldest dropped (%zu so far).\r\n", m->label.c_str(), m->dropped);
    }
    try {
      m->queue.emplace_back(d.begin(), d.end());
    } catch (const std::bad_alloc&) {
      xprintf("[%s] AddUDPData NewDUData failed.\r\n", m->label.c_str());
      return;
    }
    // Only a queued datagram refreshes the receive stamp that keeps the data-phase timeout away.
    m->last_recv = now;
    return;
  }
  char from[16];
  xlprintf("wbt_udp", "AddUDPData drop %zu bytes from %s:%d: no channel.\r\n", d.size(), OBL_U32ToAddr(addr, from),
           port);
}

}  // namespace wbtudp
