// The network log channel's opening as a state machine: non-blocking connect, the request,
// the answer byte, then the channel takes the socket.
#include "opening.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "logchn.h"
#include "mymxml/mymxml.h"
#include "obl/obl.h"
#include "yst/ystlog.h"

namespace zrp::logchn {
namespace {

// The opening request: the token document without a NUL behind it.
bool open_request(const char* token, std::string& out) {
  mymxmlDoc* doc = mymxmlNew(nullptr);
  if (!doc || !mymxmlSetAttributeValue(doc, "/Root", "Token", token ? token : "")) {
    mymxmlDelete(doc);
    return false;
  }
  char* xml = mymxmlSaveAllocString(doc);
  mymxmlDelete(doc);
  if (!xml) return false;
  std::string body = xml;
  // The saved text is overwritten before it is freed, and the body after the request has been
  // built from it, so no copy of the token stays behind in freed memory.
  std::fill(xml, xml + body.size(), '\0');
  std::free(xml);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  out =
      "POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: Keep-Alive\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::fill(body.begin(), body.end(), '\0');
  return true;
}

// ENOBUFS counts as "try later" like EAGAIN, so a short buffer keeps the request in its stage
// until kRequestMs runs out instead of failing it.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR; }

}  // namespace

std::unique_ptr<Opening> Opening::Start(const char* ip, uint16_t port, const char* token) {
  const uint64_t ticket = LogChn_Reserve();
  if (!ticket) {
    xprintf("LogChn_Open already open.\r\n");
    return nullptr;
  }
  // From here the destructor lets the channel go on every early return.
  std::unique_ptr<Opening> o(new Opening(ticket));
  // A null ip takes the same value that the check below rejects, so one test covers both a missing
  // address and one that does not convert.
  const uint32_t addr = ip ? OBL_AddrToU32(ip) : 0xFFFFFFFFu;
  if (addr == 0xFFFFFFFFu || port == 0) {
    xprintf("LogChn_Open OBL_TCPConnect failed.\r\n");
    // Returning null destroys o, and its destructor hands the ticket back, since no socket is held
    // yet.
    return nullptr;
  }
  if (!open_request(token, o->request_)) {
    xprintf("LogChn_Open send request failed.\r\n");
    return nullptr;
  }
  o->sock_ = OBL_TCPConnectNB(addr, port);
  if (o->sock_ < 0) {
    // Any negative result is stored as -1 so that the destructor does not try to close it.
    o->sock_ = -1;
    xprintf("LogChn_Open OBL_TCPConnect failed.\r\n");
    return nullptr;
  }
  o->target_ = std::string(ip) + ":" + std::to_string(port);
  o->since_ = OBL_GetTickCount();
  return o;
}

Opening::~Opening() {
  if (sock_ >= 0) OBL_CloseSocket(sock_);
  if (ticket_) LogChn_Release(ticket_);
  forget_request();
}

void Opening::forget_request() {
  std::fill(request_.begin(), request_.end(), '\0');
  request_.clear();
}

Opening::Stage Opening::fail() {
  if (sock_ >= 0) OBL_CloseSocket(sock_);
  sock_ = -1;
  LogChn_Release(ticket_);
  ticket_ = 0;
  forget_request();
  return stage_ = Stage::Failed;
}

Opening::Stage Opening::connecting(uint32_t now) {
  // 1 means the connect is still under way, 0 that it is done; anything else, or still pending
  // after kConnectMs, falls through to fail().
  const int r = OBL_TCPConnectProbe(sock_);
  if (r == 1) {
    if (static_cast<uint32_t>(now - since_) < kConnectMs) return stage_;
  } else if (r == 0) {
    // Each stage's limit counts from its own start, so since_ is reset at every handover.
    since_ = now;
    return stage_ = Stage::SendingRequest;
  }
  xprintf("LogChn_Open OBL_TCPConnect failed.\r\n");
  return fail();
}

Opening::Stage Opening::sending(uint32_t now) {
  while (sent_ < request_.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error rather than SIGPIPE; a return of 0
    // falls through to fail().
    const ssize_t n = ::send(sock_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && would_block(errno)) break;
    xprintf("LogChn_Open send request failed.\r\n");
    return fail();
  }
  if (sent_ < request_.size()) {
    if (static_cast<uint32_t>(now - since_) < kRequestMs) return stage_;
    xprintf("LogChn_Open send request failed.\r\n");
    return fail();
  }
  forget_request();
  since_ = now;
  return stage_ = Stage::AwaitingAnswer;
}

Opening::Stage Opening::awaiting(uint32_t now) {
  uint8_t b = 0;
  const ssize_t n = ::recv(sock_, &b, 1, MSG_DONTWAIT);
  if (n == 1) {
    if (b != 0) {
      xprintf("LogChn_Open answer failed: %d.\r\n", b);
      return fail();
    }
    // Socket and ticket are cleared before the call, so the destructor neither closes the socket
    // nor releases the ticket; LogChn_Install closes the socket itself when it refuses it.
    const int sock = sock_;
    const uint64_t ticket = ticket_;
    sock_ = -1;  // the channel's from here, whatever it makes of it
    ticket_ = 0;
    if (LogChn_Install(ticket, sock) != 1) return stage_ = Stage::Failed;
    xprintf("LogChn_Open ok: %s.\r\n", target_.c_str());
    return stage_ = Stage::Opened;
  }
  // A closed peer (n == 0) or a real error fails at once; only a would-block within kAnswerMs
  // waits for the next step.
  if (n < 0 && would_block(errno) && static_cast<uint32_t>(now - since_) < kAnswerMs) return stage_;
  xprintf("LogChn_Open answer failed: %d.\r\n", -1);
  return fail();
}

Opening::Stage Opening::Step() {
  const uint32_t now = OBL_GetTickCount();
  // A stage that ends hands over to the next in the same step.
  if (stage_ == Stage::Connecting) connecting(now);
  if (stage_ == Stage::SendingRequest) sending(now);
  if (stage_ == Stage::AwaitingAnswer) awaiting(now);
  return stage_;
}

}  // namespace zrp::logchn
