/*
 * Drives a TCP channel through resolving and connecting (or the proxy hand-shake), sending the
 * token request, reading the one-byte answer, and then the data phase, with one non-blocking step
 * per call. Every operation goes through step(), which keeps the first negative result in failed_
 * so that all later calls repeat it. In the data phase, send_pump writes keepalive, end-of-stream
 * and frame packets one at a time. recv_pump feeds read-ahead bytes through the packet stepper
 * into the frame assembler. Once a second the byte count is folded into KB and MB.
 */
#include "wbtchannel/tcp_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "obl/obl.h"
#include "proxy_link.h"
#include "yst/dns.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace wbt {
namespace {

std::uint32_t now_tick() { return OBL_GetTickCount(); }
// Ticks wrap: compare them only through unsigned differences.
std::uint32_t since(std::uint32_t now, std::uint32_t then) { return now - then; }

// Truncates the pointer to 32 bits, which is used only as a log tag.
unsigned tag(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

// A -4 from build_open_request is returned without a log line; any other failure (a host with
// control characters) is logged as an invalid host. All six ticks start at the creation time,
// which is where the time-out check in do_step starts counting.
int TcpChannel::create(const TcpChannelArgs& a, std::unique_ptr<TcpChannel>& out) {
  std::unique_ptr<TcpChannel> ch(new (std::nothrow) TcpChannel());
  if (!ch) return kErrNoMemory;
  int keepalive = kDefaultKeepaliveMs;
  const int r = build_open_request(a.token, a.chid, a.chdata, a.host, ch->request_, keepalive);
  if (r == kErrNoMemory) return r;
  if (r != 0) {
    xprintf("doCreate failed, invalid host.\r\n");
    return r;
  }
  ch->address_ = a.address;
  ch->port_ = a.port;
  ch->token_ = a.token;
  if (a.proxy) ch->proxy_ = std::make_unique<ProxySettings>(*a.proxy);
  ch->keepalive_ms_ = keepalive;
  // Example: KeepAlive 10 s gives a 30000 ms time-out and a connect limit of min(20000, 30000) =
  // 20000. The default gives 15000 for both.
  ch->timeout_ms_ = 3 * keepalive;
  const std::uint32_t now = now_tick();
  ch->created_ = ch->last_recv_ = ch->last_recv_attempt_ = ch->last_send_ = ch->last_keepalive_ = ch->last_fold_ = now;
  ch->start_time_ = static_cast<std::uint32_t>(std::time(nullptr));
  // The token and the proxy password stay out of the log.
  if (a.proxy)
    xprintf("[%08X] WBT create %s:%d, ChID=%s, ChData=%s, Host=%s, proxy %s %s:%d user=%s.\r\n", tag(ch.get()),
            a.address, a.port, a.chid ? a.chid : "", a.chdata ? a.chdata : "", a.host ? a.host : "",
            a.proxy->type.c_str(), a.proxy->address.c_str(), a.proxy->port, a.proxy->user.c_str());
  else
    xprintf("[%08X] WBT create %s:%d, ChID=%s, ChData=%s, Host=%s.\r\n", tag(ch.get()), a.address, a.port,
            a.chid ? a.chid : "", a.chdata ? a.chdata : "", a.host ? a.host : "");
  out = std::move(ch);
  return 0;
}

// Non-blocking mode is set before the channel owns the socket. If that fails, the socket is left
// open and the destructor sees sock_ -1. The peer address is read on a best-effort basis, and the
// time-out stays at the default.
std::unique_ptr<TcpChannel> TcpChannel::adopt(int sock, const char* token) {
  std::unique_ptr<TcpChannel> ch(new (std::nothrow) TcpChannel());
  if (!ch) return nullptr;
  if (OBL_SetNonBlock(sock, 1) != 0) return nullptr;
  ch->sock_ = sock;
  ch->token_ = token;
  uint32_t addr = 0;
  uint16_t port = 0;
  if (OBL_TCPGetPeerAddr(sock, &addr, &port)) {
    char text[16];
    ch->address_ = OBL_U32ToAddr(addr, text);
    ch->port_ = port;
  }
  const std::uint32_t now = now_tick();
  ch->created_ = ch->last_recv_ = ch->last_recv_attempt_ = ch->last_send_ = ch->last_keepalive_ = ch->last_fold_ = now;
  ch->start_time_ = static_cast<std::uint32_t>(std::time(nullptr));
  ch->state_ = TcpState::Data;
  ch->kind_flag_ = 0;
  return ch;
}

// The link goes first because it may still hold the proxy's socket before take_socket.
TcpChannel::~TcpChannel() {
  link_.reset();
  if (sock_ >= 0) OBL_CloseSocket(sock_);
}

// After the first error, no further work is done.
int TcpChannel::step() {
  if (failed_ != 0) return failed_;
  const int r = do_step();
  if (r < 0) failed_ = r;
  return r;
}

int TcpChannel::do_step() {
  const std::uint32_t now = now_tick();
  // Both ticks stay at the creation time until the answer byte is awaited, so connecting
  // and sending the request are bounded by the connect limit instead (which lies within
  // the time-out).
  if (since(last_recv_attempt_, last_recv_) > static_cast<std::uint32_t>(timeout_ms_)) {
    xprintf("[%08X] WBT recv timeout: %dms.\r\n", tag(this), timeout_ms_);
    return kErrTimeout;
  }
  if (state_ == TcpState::Connect || state_ == TcpState::Probe) {
    const int r = connect_step(now);
    if (r != 0) return r;
  }
  if (state_ == TcpState::Request) {
    const int r = request_step();
    if (r != 0) return r;
  }
  if (state_ == TcpState::Answer) {
    const int r = answer_step(now);
    if (r != 0) return r;
  }
  if (state_ == TcpState::Data) return data_step(now);
  return kErrOther;
}

// The proxy link is made once, on leaving Connect. A resolve result of 0 counts as not yet
// resolved and is retried on each step. Example: with the default 15000 ms time-out, a resolve
// still failing 15001 ms after creation gives -6.
int TcpChannel::connect_step(std::uint32_t now) {
  if (state_ == TcpState::Connect) {
    if (proxy_) {
      link_ = ProxyLink::make(address_, port_, *proxy_);
      if (!link_) return kErrConnect;
    } else {
      const std::uint32_t addr = DNS_QueryIP(address_.c_str());
      if (addr == 0) {
        if (since(now, created_) > connect_limit_ms()) {
          xprintf("[%08X] WBT resolve %s timed out.\r\n", tag(this), address_.c_str());
          return kErrConnect;
        }
        return kPending;
      }
      sock_ = OBL_TCPConnectNB(addr, port_);
      if (sock_ < 0) return kErrConnect;
    }
    state_ = TcpState::Probe;
  }
  if (link_) {
    const int r = link_->probe();
    if (r == 1) return kPending;
    if (r != 0) return kErrConnect;
    // The socket's ownership moves from the link to the channel before the link is freed.
    sock_ = link_->take_socket();
    link_.reset();
    if (sock_ < 0) return kErrConnect;
  } else {
    const int r = OBL_TCPConnectProbe(sock_);
    if (r < 0) return kErrConnect;
    if (r == 1) {
      if (since(now, created_) > connect_limit_ms()) {
        xprintf("[%08X] WBT connect %s:%d timed out.\r\n", tag(this), address_.c_str(), port_);
        return kErrConnect;
      }
      return kPending;
    }
  }
  state_ = TcpState::Request;
  return 0;
}

int TcpChannel::request_step() {
  // 0 means the whole request is out. 1 and 2 mean not yet; 2 also stamps last_send_.
  const int r = YST_TCPSendDataNB(sock_, request_.data(), &request_progress_, static_cast<int>(request_.size()));
  if (r < 0) return kErrSend;
  if (r == 2) last_send_ = now_tick();
  if (r != 0) return kPending;
  xprintf("[%08X] WBT send post ok.\r\n", tag(this));
  // Swapping with an empty string frees the request's storage, not only its contents.
  std::string().swap(request_);
  state_ = TcpState::Answer;
  return 0;
}

int TcpChannel::answer_step(std::uint32_t now) {
  // last_recv_ stays at the creation time, so the answer must come within the time-out from
  // creation. Example: with 15000 ms, a step 16000 ms after creation returns -5.
  last_recv_attempt_ = now;
  yst::ReadAhead& ahead = stepper_.ahead();
  if (ahead.size() == 0) {
    const int r = ahead.fill(sock_);
    if (r == 0) return kPending;
    if (r == yst::ReadAhead::kPeerClosed) return kErrPeerClosed;
    if (r < 0) return kErrRecv;
  }
  const std::uint8_t answer = ahead.data()[0];
  const int result = wbtwire::answer_result(answer);
  if (result != 0) {
    xprintf("[%08X] WBT register refused: %d.\r\n", tag(this), answer);
    return result;
  }
  count(1);
  // A 2 is at the same time the first byte of the first packet header: it stays.
  if (answer != wbtwire::kVersion) ahead.consume(1);
  enter_data_phase(now);
  xprintf("[%08X] WBT Register ok.\r\n", tag(this));
  return 0;
}

void TcpChannel::enter_data_phase(std::uint32_t now) {
  last_recv_ = now;
  state_ = TcpState::Data;
}

int TcpChannel::data_step(std::uint32_t now) {
  if (const int r = send_pump(now); r != 0) return r;
  if (const int r = recv_pump(now); r != 0) return r;
  // Example: bytes_ 5000 adds 4 to kb_ and leaves 904. If kb_ then reaches 1030, mb_ gains 1 and
  // kb_ becomes 6.
  if (since(now, last_fold_) >= 1000) {
    last_fold_ = now;
    kb_ += static_cast<std::uint32_t>(bytes_ / 1024);
    bytes_ %= 1024;
    mb_ += kb_ / 1024;
    kb_ %= 1024;
  }
  return 0;
}

void TcpChannel::count(std::size_t bytes) { bytes_ += bytes; }

// Loops until the socket takes no more or nothing is left to send. Keepalive and end of stream go
// out only between frames, and a due keepalive goes before the end of stream.
int TcpChannel::send_pump(std::uint32_t now) {
  for (;;) {
    if (packet_.empty()) {
      if (!frame_in_flight()) {
        const auto ka = static_cast<std::uint32_t>(keepalive_ms_);
        // A keepalive is also sent when the tick crosses an interval boundary. Example: with ka
        // 5000, last 9900 and now 10100, 10100/5000 = 2 differs from 9900/5000 = 1, so one is sent
        // after only 200 ms.
        if (since(now, last_keepalive_) > ka || now / ka != last_keepalive_ / ka) {
          control_ = wbtwire::keepalive_packet();
          packet_ = control_;
          xlprintf("wbt_ka", "[%s][%08X] WBT send keep alive, ka=%ds %u %u.\r\n", address_.c_str(), tag(this),
                   keepalive_ms_ / 1000, now, last_keepalive_);
          last_keepalive_ = now;
        } else if (eos_pending_) {
          control_ = wbtwire::end_of_stream_packet();
          packet_ = control_;
          eos_pending_ = false;
        }
      }
      if (packet_.empty() && sender_.in_flight()) {
        // The header is written in place before the piece; the previous piece is out.
        packet_ = sender_.next_packet();
        // packet_is_frame_ keeps frame_in_flight true while the last piece is still being written,
        // after the sender itself has finished.
        packet_is_frame_ = !packet_.empty();
      }
      if (packet_.empty()) return 0;
      packet_progress_ = 0;
    }
    const int r = YST_TCPSendDataNB(sock_, packet_.data(), &packet_progress_, static_cast<int>(packet_.size()));
    if (r < 0) return kErrSend;
    // 1 means nothing went out, so last_send_ is left alone.
    if (r == 1) return 0;
    last_send_ = now;
    if (r == 2) return 0;
    // Bytes are counted only once the whole packet has been written.
    count(packet_.size());
    packet_ = {};
    packet_is_frame_ = false;
  }
}

// Nothing is read while a frame or end of stream waits for the caller, which leaves later bytes in
// the read-ahead or the socket. Stamping last_recv_attempt_ lets the time-out grow only while
// receiving is actually tried.
int TcpChannel::recv_pump(std::uint32_t now) {
  if (assembler_.ready() || eos_received_) return 0;
  last_recv_attempt_ = now;
  // The socket is read only when the bytes read ahead do not hold the next piece.
  const yst::PacketStepper::Result r = stepper_.step([this](yst::ReadAhead& a) { return a.fill(sock_); },
                                                     [this](std::span<const std::uint8_t> h) { return on_header(h); },
                                                     [this](std::span<const std::uint8_t> p) { return on_packet(p); },
                                                     [this](std::span<const std::uint8_t> b, int& code) {
                                                       // The assembler takes a run of payload bytes
                                                       // straight from the read-ahead buffer; the count
                                                       // covers only what it took.
                                                       const std::size_t n = assembler_.take_tcp_run(b, code);
                                                       count(n);
                                                       return n;
                                                     });
  // Any progress resets the time-out base, so a slow but moving stream does not time out.
  if (r.moved) last_recv_ = now;
  switch (r.stop) {
    case yst::PacketStepper::Stop::Drained:
      return 0;
    case yst::PacketStepper::Stop::Parser:
      // A parser result of 1 (a frame or end of stream ready) becomes 0 for the caller.
      return r.code < 0 ? r.code : 0;
    case yst::PacketStepper::Stop::TooLong:
      return wbtwire::kErrLength;  // not met: the header check bounds the length first
    case yst::PacketStepper::Stop::Closed:
      return kErrPeerClosed;
    case yst::PacketStepper::Stop::Failed:
      break;
  }
  return kErrRecv;
}

// Returns the payload length the stepper should wait for, or the negative code from the header
// check.
long TcpChannel::on_header(std::span<const std::uint8_t> head) {
  count(wbtwire::kPacketHeaderSize);
  header_ = wbtwire::read_packet_header(head.first<wbtwire::kPacketHeaderSize>());
  // The length is checked before a byte of payload is taken.
  if (const int c = wbtwire::check_packet_header(header_); c != 0) {
    xprintf("[%08X] WBT bad packet header %02X %02X %02X %02X %u: %d.\r\n", tag(this), header_.version, header_.type,
            header_.first, header_.last, header_.length, c);
    return c;
  }
  return header_.length;
}

int TcpChannel::on_packet(std::span<const std::uint8_t> payload) {
  count(payload.size());
  const int r = assembler_.on_tcp_packet(header_, payload);
  if (r == wbtwire::kRecvEnd) {
    eos_received_ = true;
  } else if (r == wbtwire::kErrLast) {
    xprintf("[%08X] doRecvDataPacket failed, recv unexpect end packet.\r\n", tag(this));
  } else if (r == wbtwire::kErrType) {
    xprintf("[%08X] unknow packet type:%d\r\n", tag(this), header_.type);
  } else if (r == wbtwire::kErrNoMemory) {
    xprintf("[%08X] WBT recv frame dropped: beyond the frame limit or not admitted.\r\n", tag(this));
  }
  // Negative results stop the stepper and are kept by step(). A 1 stops it so that the caller can
  // take the frame.
  if (r < 0) return r;
  return assembler_.ready() || eos_received_ ? 1 : 0;
}

// While the channel is connecting, the first step returns 1 and nothing is loaded. After the load,
// a second step starts writing at once.
int TcpChannel::send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) {
  if (const int r = step(); r != 0) return r;
  if (frame_in_flight()) return kPending;
  const int r = sender_.load(std::span<const std::uint8_t>(frame, static_cast<std::size_t>(length)),
                             static_cast<std::uint8_t>(frame_type), number);
  if (r != 0) return r;
  // Each byte takes 3 characters ("XX "), so 18 bytes need 54 plus the NUL. Each snprintf's NUL is
  // overwritten by the next byte.
  char first[18 * 3 + 1] = {};
  const int n = std::min(length, 18);
  for (int i = 0; i < n; ++i) std::snprintf(first + 3 * i, 4, "%02X ", frame[i]);
  xlprintf("wbt_send", "[%08X] WBT send frame: type=%d len=%d no=%u %s\r\n", tag(this), frame_type, length, number,
           first);
  return step();
}

// Only records the request; send_pump sends it when no frame is in flight. A second call before
// then returns 1.
int TcpChannel::send_empty_packet() {
  if (eos_pending_) return kPending;
  eos_pending_ = true;
  return 0;
}

// The Loan's destructor runs on every return, including a failed step. *length is read only when
// the buffer is non-null.
int TcpChannel::recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) {
  // A frame that starts and ends within this call is put together in the caller's buffer
  // and not copied again; whatever is still there when the call returns is taken back.
  struct Loan {
    wbtwire::FrameAssembler& assembler;
    ~Loan() { assembler.take_back(); }
  } loan{assembler_};
  if (buffer != nullptr && *length > 0)
    assembler_.lend(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(*length)));
  if (const int r = step(); r != 0) return r;
  if (eos_received_) {
    eos_received_ = false;  // reported once
    return kEndOfStream;
  }
  if (!assembler_.ready()) return kPending;
  const wbtwire::ReceivedFrame f = assembler_.frame();
  // kTooSmall is returned when hand_out refuses the caller's buffer.
  if (!assembler_.hand_out(buffer, length, frame_type, key, number)) return kTooSmall;
  if (buffer)
    xlprintf("wbt_recv", "[%08X] WBT recv frame: type=%d len=%d no=%u.\r\n", tag(this), f.type, *length, f.number);
  return 0;
}

// Does nothing when no frame is ready.
void TcpChannel::drop_recv_frame() {
  if (assembler_.ready()) assembler_.release();
}

void TcpChannel::set_buffer_size(bool recv, int bytes) {
  // Ignored before a socket exists, so a size set during Connect has no effect later.
  if (sock_ < 0 || bytes <= 0) return;
  setsockopt(sock_, SOL_SOCKET, recv ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes);
}

// sock is set even in states that report kNoWait, and may then be -1. In the data phase, read is
// always waited for, and write only while something is queued to send.
int TcpChannel::poll_info(int& sock, int& events) {
  if (failed_ != 0) return failed_;
  sock = sock_;
  switch (state_) {
    case TcpState::Connect:
      return kNoWait;  // resolving, or the proxy's hand-shake, which keeps its socket
    case TcpState::Probe:
      if (link_) return kNoWait;
      events = kWaitWrite;
      return 0;
    case TcpState::Request:
      events = kWaitWrite;
      return 0;
    case TcpState::Answer:
      events = kWaitRead;
      return 0;
    case TcpState::Data:
      break;
  }
  // A frame or an end of stream waiting for the caller, or a whole packet read ahead, is
  // work for the next step now; so is a keepalive or end of stream that only waits for
  // the frame in flight to leave (the socket's room tells when).
  if (assembler_.ready() || eos_received_) return kReadyNow;
  if (stepper_.packet_ready()) return kReadyNow;
  events = kWaitRead;
  if (!packet_.empty() || sender_.in_flight() || eos_pending_) events |= kWaitWrite;
  return 0;
}

// The counters and token are filled in even when the peer address cannot be read and -1 is
// returned.
int TcpChannel::info(ChannelInfo& out) {
  out.start_time = start_time_;
  out.mb = mb_;
  out.kb = kb_;
  out.kind_flag = kind_flag_;
  out.token = token_.c_str();
  if (sock_ < 0 || !OBL_TCPGetPeerAddr(sock_, &out.peer_addr, &out.peer_port)) return kErrOther;
  return 0;
}

}  // namespace wbt
