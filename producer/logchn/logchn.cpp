// The network log channel once it is open: console texts out as packets, command lines in
// from packets; and its hold for the one opening under way.
#include "logchn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media/bytes.h"
#include "media/media_frame_head.h"
#include "obl/obl.h"
#include "wbtwire/wire.h"
#include "yst/packet_stepper.h"
#include "yst/send_queue.h"
#include "yst/ystlog.h"

namespace zrp::logchn {
namespace {

constexpr int kFirstPieceText = kMaxPacket - static_cast<int>(wbtwire::kPacketHeaderSize) - kFrameHeadBytes;  // 996
constexpr int kPieceText = kMaxPacket - static_cast<int>(wbtwire::kPacketHeaderSize);                         // 1016
constexpr uint32_t kStallMs = 60000;
// Console output that waits for the relay beyond its socket's buffer; a text that does not
// fit is dropped whole rather than waited for.
constexpr size_t kOutQueue = 1 << 20;

enum class State { Closed, Opening, Open };

// The network log's process-wide state (one channel at a time). Lock discipline: mutex
// guards the rest. The hooks take it inside the log console's rx/tx lock; LogChn_Install
// never calls the console (or logs) while holding it.
struct Channel {
  std::mutex mutex;
  State state = State::Closed;
  uint64_t holder = 0;       // the ticket of the opening that holds the channel (Opening)
  uint64_t lastTicket = 0;
  int sock = -1;
  std::vector<uint8_t> assembly;  // the command being put together
  size_t assembled = 0;
  // Command packets as they come in; a payload longer than kRecvBuffer closes the channel.
  yst::PacketStepper in{wbtwire::kPacketHeaderSize, 4 * kRecvBuffer};
  wbtwire::WBTPacketHeader packet;  // of the packet whose payload is awaited or taken
  uint32_t lastHeartbeat = 0;
  yst::SendQueue out{kOutQueue, kStallMs};
};

Channel& channel() {
  static Channel c;
  return c;
}

void close_locked() {
  Channel& ch = channel();
  // The plain call: the socket layer's own close would log, and logging comes back here.
  if (ch.sock >= 0) ::close(ch.sock);
  ch.sock = -1;
  ch.state = State::Closed;
  ch.holder = 0;
  std::vector<uint8_t>().swap(ch.assembly);
  ch.assembled = 0;
  ch.in.reset();
  ch.out.clear();
}

// The frame head in front of every text: WBTFrameHeader for frame 0 of type 3, then a
// MediaFrameHead with zero times and the key flag.
void put_frame_head(std::string& out) {
  uint8_t head[kFrameHeadBytes];
  wbtwire::WBTFrameHeader fh;
  fh.number = 0;
  fh.type = wbtwire::kPicture;
  wbtwire::write_frame_header(std::span<uint8_t, wbtwire::kFrameHeaderSize>(head, wbtwire::kFrameHeaderSize), fh);
  media::bytes::Writer w(head + wbtwire::kFrameHeaderSize, kFrameHeadBytes - wbtwire::kFrameHeaderSize);
  media::MediaFrameHead mh;
  mh.key = 1;
  media::write_media_frame_head(w, mh);
  out.append(reinterpret_cast<const char*>(head), sizeof head);
}

// The packets of one console text (its NUL included).
std::string text_packets(const char* text) {
  const size_t total = std::strlen(text) + 1;
  std::string out;
  out.reserve(total + total / kPieceText * wbtwire::kPacketHeaderSize + 64);
  size_t at = 0;
  bool first = true;
  while (at < total) {
    const size_t room = static_cast<size_t>(first ? kFirstPieceText : kPieceText);
    const size_t n = total - at < room ? total - at : room;
    wbtwire::WBTPacketHeader h;
    h.type = wbtwire::kFrameData;
    h.first = first ? 1 : 0;
    h.last = at + n == total ? 1 : 0;
    h.key = 1;
    h.length = static_cast<uint16_t>(n + (first ? kFrameHeadBytes : 0));
    uint8_t ph[wbtwire::kPacketHeaderSize];
    wbtwire::write_packet_header(std::span<uint8_t, wbtwire::kPacketHeaderSize>(ph, wbtwire::kPacketHeaderSize), h);
    out.append(reinterpret_cast<const char*>(ph), sizeof ph);
    if (first) put_frame_head(out);
    out.append(text + at, n);
    at += n;
    first = false;
  }
  return out;
}

// What the input hook does with a packet's header: the payload's length, or -1 close.
long on_header(std::span<const uint8_t> head) {
  Channel& ch = channel();
  ch.packet = wbtwire::read_packet_header(head.first<wbtwire::kPacketHeaderSize>());
  // A keepalive's length is not looked at: the next header follows it.
  if (ch.packet.type == wbtwire::kKeepalive) return 0;
  if (ch.packet.type != wbtwire::kMessage && ch.packet.type != wbtwire::kFrameData) return -1;
  if (ch.packet.length > kRecvBuffer) return -1;
  return ch.packet.length;
}

// What the input hook does with a complete packet: 0 a line for the caller, 1 go on,
// -1 close.
int on_packet(std::span<const uint8_t> bytes, char* buffer, int bufferLength) {
  Channel& ch = channel();
  if (ch.packet.type != wbtwire::kFrameData) return 1;  // a keepalive or message packet: not for us
  const uint8_t* payload = bytes.data();
  size_t n = bytes.size();
  if (ch.packet.first == 1) {
    if (n < static_cast<size_t>(kFrameHeadBytes)) return -1;
    payload += kFrameHeadBytes;
    n -= kFrameHeadBytes;
    ch.assembled = 0;
  }
  if (n > ch.assembly.size() - ch.assembled) return -1;
  std::memcpy(ch.assembly.data() + ch.assembled, payload, n);
  ch.assembled += n;
  if (ch.packet.last != 1) return 1;
  const size_t take = bufferLength > 0 ? std::min(ch.assembled, static_cast<size_t>(bufferLength - 1)) : 0;
  if (bufferLength > 0) {
    std::memcpy(buffer, ch.assembly.data(), take);
    buffer[take] = '\0';
  }
  ch.assembled = 0;
  return 0;
}

// Non-blocking receive into dst: bytes, 0 nothing now, -1 closed or failed. No log line:
// logging comes back here.
int recv_some(uint8_t* dst, size_t n) {
  Channel& ch = channel();
  const ssize_t r = recv(ch.sock, dst, n, MSG_DONTWAIT);
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

}  // namespace

uint64_t LogChn_Reserve() {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  if (ch.state != State::Closed) return 0;
  ch.state = State::Opening;
  ch.holder = ++ch.lastTicket;
  return ch.holder;
}

int LogChn_Install(uint64_t ticket, int sock) {
  Channel& ch = channel();
  {
    std::lock_guard<std::mutex> lock(ch.mutex);
    if (ch.state != State::Opening || ch.holder != ticket) {
      ::close(sock);
      return 0;
    }
    ch.assembly.assign(kAssembly, 0);
    ch.assembled = 0;
    ch.in.reset();
    ch.out.clear();
    ch.lastHeartbeat = OBL_GetTickCount();
    ch.sock = sock;
    ch.holder = 0;
    ch.state = State::Open;
  }
  // The last step: from here on the console's thread uses the channel.
  if (!YSTLog_AttachRemote(LogChn_OnLogInput, LogChn_OnLogOutput)) {
    xprintf("LogChn_Open YSTLog_AttachRemote failed.\r\n");
    std::lock_guard<std::mutex> lock(ch.mutex);
    close_locked();
    return 0;
  }
  return 1;
}

void LogChn_Release(uint64_t ticket) {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  if (ch.state == State::Opening && ch.holder == ticket) close_locked();
}

void LogChn_Close() {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  close_locked();
}

bool LogChn_IsOpen() {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  return ch.state != State::Closed;
}

int LogChn_OnLogOutput(const char* text) {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  if (ch.state != State::Open) return -1;
  const uint32_t now = OBL_GetTickCount();
  if (static_cast<uint32_t>(now - ch.lastHeartbeat) > static_cast<uint32_t>(kHeartbeatMs)) {
    ch.lastHeartbeat = now;
    const uint8_t heartbeat[wbtwire::kPacketHeaderSize] = {};  // all zero, version byte too
    ch.out.append(heartbeat, sizeof heartbeat);
  }
  const std::string packets = text_packets(text ? text : "");
  ch.out.append(packets.data(), packets.size());
  if (ch.out.pump(ch.sock) == yst::SendQueue::Pump::Failed) {
    close_locked();
    return -1;
  }
  return 0;
}

int LogChn_OnLogInput(char* buffer, int bufferLength) {
  Channel& ch = channel();
  std::lock_guard<std::mutex> lock(ch.mutex);
  if (ch.state != State::Open) return -1;
  // What waits for the relay leaves as its socket takes it, even while nobody prints.
  if (!ch.out.empty() && ch.out.pump(ch.sock) == yst::SendQueue::Pump::Failed) {
    close_locked();
    return -1;
  }
  constexpr int kLine = 2;
  const yst::PacketStepper::Result r = ch.in.step(
      [](yst::ReadAhead& a) { return a.fill_from([](uint8_t* dst, size_t n) { return recv_some(dst, n); }); },
      on_header,
      [&](std::span<const uint8_t> payload) {
        const int c = on_packet(payload, buffer, bufferLength);
        return c == 0 ? kLine : c < 0 ? -1 : 0;
      });
  if (r.stop == yst::PacketStepper::Stop::Drained) return 1;
  if (r.stop == yst::PacketStepper::Stop::Parser && r.code == kLine) return 0;
  close_locked();
  return -1;
}

}  // namespace zrp::logchn
