// The upload session client: stream requests, the session, stream keepalives and the
// receiver's datagrams.
#include "kruc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "core/values.h"
#include "mymxml/mymxml.h"
#include "obl/obl.h"
#include "text/xml_escape.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

// Ticks are compared by unsigned subtraction, so the checks hold across the counter's wrap. A
// session that hears nothing from its receiver for longer than this is ended.
constexpr uint32_t kSessionTimeout = 10000;
// A pending AddReq goes out again once this long has passed since its last copy, up to kMaxSends
// copies in all.
constexpr uint32_t kRequestResend = 3000;
constexpr int kMaxSends = 4;
// A granted stream with no frame or keepalive sent for longer than this gets an empty frame on the
// next one-second round.
constexpr uint32_t kStreamKeepAlive = 2000;
// Timer reads one byte less than this, so a text answer has room for the NUL that onDatagram adds.
constexpr int kRecvBuf = 1024;

uint32_t now() { return OBL_GetTickCount(); }

std::string addr_text(uint32_t ip) {
  char b[16];
  return OBL_U32ToAddr(ip, b);
}

// Only the exact texts IV and IA are known. Anything else, null included, gives -1 and AddStream
// rejects it, so type 0 is never requested.
int res_type_of(const char* text) {
  if (!text) return -1;
  if (std::strcmp(text, "IV") == 0) return 1;
  if (std::strcmp(text, "IA") == 0) return 2;
  return -1;
}

// A whole unsigned 32-bit decimal number.
bool parse_u32(const char* text, uint32_t* out) {
  // Digits only: a sign, a space or an empty text fails here, although strtoull would accept or
  // skip them. 4294967296 and above are refused.
  if (!text || *text < '0' || *text > '9') return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void register_levels() {
  // call_once registers the levels a single time, however many clients are created.
  static std::once_flag once;
  std::call_once(once, [] {
    YSTLog_RegisterCustomLevel("xru_stat", "xru status");
    YSTLog_RegisterCustomLevel("xru_sf", "xru overflow");
  });
}

}  // namespace

std::unique_ptr<KRUC> KRUC::Init(int channels, KRUCUser* user, const XRUTuning* tuning) {
  // A null tuning falls back to this static default, which lives as long as the program, so
  // tuning_ stays valid for every session sender.
  static const XRUTuning defaults;
  // nothrow new turns an allocation failure into the null check below instead of an exception.
  std::unique_ptr<KRUC> k(new (std::nothrow) KRUC(channels, user, tuning ? tuning : &defaults));
  if (!k) {
    xprintf("KRUC_Init malloc failed.\r\n");
    return nullptr;
  }
  xprintf("KRUC_Init %s: puid=%s user=%08x send=%08x recv=%08x set=%08x.\r\n", kKRUCVersion, k->puid_.c_str(), 0u,
          k->id(), k->id(), k->id());
  register_levels();
  xprintf("[%08X] KRUC_Init ok.\r\n", k->id());
  return k;
}

KRUC::KRUC(int channels, KRUCUser* user, const XRUTuning* tuning) : channels_(channels), user_(user), tuning_(tuning) {
  // The keepalive timer runs from construction, so the first keepalive round in Timer comes a
  // second later at the earliest.
  MiniTimer_Start(&keepaliveTimer_, 1000);
}

// This is the low bits of the object's address, used only as a tag in log lines.
unsigned KRUC::id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

KRUC::~KRUC() {
  xprintf("[%08X] KRUC_Delete.\r\n", id());
  if (sender_) {
    sender_->DelSession();
    deleteSender();
  }
  // DelSession comes first, so the KE2 copies it leaves for later steps go out now, all rounds at
  // once.
  sendRepeats(true);
}

int KRUC::AddStream(uint32_t ip, uint16_t port, const char* token, const char* typeText, int index, int stream) {
  const int type = res_type_of(typeText);
  if (type < 0) {
    xprintf("[%08X] KRUC_AddStream invalid res type: %s.\r\n", id(), typeText ? typeText : "(null)");
    return -3;
  }
  // Every failed check returns -3 before anything changes.
  if (index < 0 || index >= kResIdx) {
    xprintf("[%08X] KRUC_AddStream invalid res idx: %d.\r\n", id(), index);
    return -3;
  }
  if (stream < 0 || stream >= kStreams) {
    xprintf("[%08X] KRUC_AddStream invalid stream: %d.\r\n", id(), stream);
    return -3;
  }
  if (!token || std::strlen(token) > kMaxToken) {
    xprintf("[%08X] KRUC_AddStream invalid token len.\r\n", id());
    return -3;
  }
  // Building the request is the step that can throw; a failure returns -4 and leaves the session
  // and queue untouched.
  std::unique_ptr<Request> r;
  try {
    r = std::make_unique<Request>();
    r->ip = ip;
    r->port = port;
    r->token = token;
    r->resType = type;
    r->resIdx = index;
    r->stream = stream;
    r->typeText = typeText;
  } catch (const std::bad_alloc&) {
    xprintf("[%08X] KRUC_AddStream malloc failed.\r\n", id());
    return -4;
  }
  // The old session ends before reset is computed, so a request to a new receiver becomes the
  // first request of a fresh session.
  if (sender_ && (ip != ip_ || port != port_)) {
    // A new receiver ends the old session first.
    sender_->DelSession();
    deleteSender();
  }
  // Reset is 1 only when there is neither a session nor a pending first request; that request's
  // answer is the one that opens the session.
  const int reset = !sender_ && !first_ ? 1 : 0;
  // Values are escaped; ordinary ones give the very bytes of the plain form.
  r->text = "<M Type=\"AddReq\">\r\n\t<Param PUID=\"" + text::xml_escape(puid_) + "\" Reset=\"" +
            std::to_string(reset) + "\" Token=\"" + text::xml_escape(r->token) + "\" Type=\"" + r->typeText +
            "\" Idx=\"" + std::to_string(index) + "\" Stream=\"" + std::to_string(stream) + "\" />\r\n</M>";
  // The request is sent at once when a session exists or when it is the first. Otherwise it waits
  // in the queue, and timeoutRequests sends nothing from the queue while a first request is
  // pending.
  if (sender_ || reset) sendRequest(*r);
  // Older queued requests for the same type, index and stream are dropped before this one is
  // queued, so it cannot drop itself. A pending first request is never dropped here.
  dropRequestsFor(type, index, stream);
  if (reset)
    first_ = std::move(r);
  else
    requests_.push_back(std::move(r));
  xprintf("[%08X] KRUC_AddStream ok.\r\n", id());
  return 0;
}

void KRUC::sendRequest(Request& r) {
  // The text carries the token: only the receiver is logged.
  xprintf("[%08X] SendAddStreamRequest: %s:%d res=%s idx=%d stream=%d send=%d.\r\n", id(), addr_text(r.ip).c_str(),
          r.port, r.typeText.c_str(), r.resIdx, r.stream, r.sendCnt + 1);
  // Each channel gets a copy that includes the text's terminating NUL. sendCnt and lastSendTime
  // feed the resend and timeout checks.
  for (int c = 0; c < channels_; ++c)
    user_->krucSendData(r.ip, r.port, c, reinterpret_cast<const uint8_t*>(r.text.c_str()),
                        static_cast<int>(r.text.size() + 1));
  ++r.sendCnt;
  r.lastSendTime = now();
}

void KRUC::dropRequestsFor(int type, int index, int stream) {
  // erase returns the next element, so the iterator only advances when nothing was removed.
  for (auto it = requests_.begin(); it != requests_.end();) {
    const Request& q = **it;
    if (q.resType == type && q.resIdx == index && q.stream == stream) {
      xprintf("[%08X] KRUC_AddStream drop old request: res=%d idx=%d stream=%d.\r\n", id(), type, index, stream);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

int KRUC::Timer() {
  // The steps run in this order: repeat copies, session timeout, keepalives, received datagrams,
  // request resends, then the sender's own timer.
  sendRepeats(false);
  const uint32_t t = now();
  if (sender_ && t - lastRecvOK_ > kSessionTimeout) {
    xprintf("[%08X] KRUC_Timer session timeout.\r\n", id());
    sender_->DelSession();
    deleteSender();
  }
  // One round runs per second. Each used entry idle for more than kStreamKeepAlive gets an empty
  // frame, and its send time restarts the gap.
  if (sender_ && !MiniTimer_IsRunning(&keepaliveTimer_)) {
    MiniTimer_Start(&keepaliveTimer_, 1000);
    for (int ty = 0; ty < kResTypes; ++ty)
      for (int ix = 0; ix < kResIdx; ++ix)
        for (int st = 0; st < kStreams; ++st) {
          Entry& e = map_[ty][ix][st];
          if (!e.used || now() - e.sendtm <= kStreamKeepAlive) continue;
          e.sendtm = now();
          xprintf("[%08X] KRUC_Timer send stream keepalive: resType=%d resIdx=%d stream=%d.\r\n", id(), ty, ix, st);
          sender_->SendFrame(ty, ix, st, 0, nullptr, 0);
        }
  }
  uint8_t buf[kRecvBuf];
  // A flood on our port must not hold the step, and the producer's lock with it.
  for (int taken = 0; taken < kMaxDatagramsPerStep; ++taken) {
    uint32_t ip = 0;
    uint16_t port = 0;
    // A negative count means nothing is waiting; a zero-length datagram is still handed on.
    const int n = user_->krucRecvData(buf, kRecvBuf - 1, &ip, &port);
    if (n < 0) break;
    onDatagram(buf, n, ip, port);
  }
  timeoutRequests();
  if (sender_) {
    sender_->Timer();
    return 0;
  }
  // With no session and no pending request, null data tells the uploader that no upload session
  // exists any more.
  if (!first_ && requests_.empty()) user_->krucSendData(0, 0, 0, nullptr, 0);
  return 0;
}

void KRUC::timeoutRequests() {
  const uint32_t t = now();
  auto due = [&](const Request& r) { return r.sendCnt == 0 || t - r.lastSendTime > kRequestResend; };
  auto timed_out = [&](const Request& r) {
    xprintf("[%08X] KRUC_Timer request timeout: res=%s idx=%d stream=%d.\r\n", id(), r.typeText.c_str(), r.resIdx,
            r.stream);
  };
  // While a first request is pending, only it is resent. Once it has used all its sends, it and
  // every queued request are dropped.
  if (first_) {
    if (!due(*first_)) return;
    if (first_->sendCnt < kMaxSends) {
      sendRequest(*first_);
    } else {
      timed_out(*first_);
      first_.reset();
      requests_.clear();
    }
    return;
  }
  // Each queued request is taken from the front and put back once, so the queue keeps its order;
  // those past kMaxSends are logged and not put back. Example: [A, B, C] with A due after four
  // sends, B due and C not gives [B, C] with B sent again.
  for (size_t n = requests_.size(); n > 0; --n) {
    std::unique_ptr<Request> r = std::move(requests_.front());
    requests_.pop_front();
    if (due(*r)) {
      if (r->sendCnt >= kMaxSends) {
        timed_out(*r);
        continue;
      }
      sendRequest(*r);
    }
    requests_.push_back(std::move(r));
  }
}

void KRUC::onDatagram(const uint8_t* d, int len, uint32_t ip, uint16_t port) {
  // Text starts with '<'. Since len is at most kRecvBuf - 1, the added NUL fits.
  if (len >= 1 && d[0] == '<') {
    char text[kRecvBuf];
    std::memcpy(text, d, static_cast<size_t>(len));
    text[len] = 0;
    onTextIn(text, ip, port);
    return;
  }
  // Binary datagrams under four bytes, or any that arrive before a session exists, are ignored.
  if (len < 4) return;
  if (!sender_) {
    xprintf("XRUSender_InputAckData hXRUSender is null.\r\n");
    return;
  }
  // Only the session's receiver speaks for the session.
  if (ip != ip_ || port != port_) {
    xprintf("[%08X] KRUC_Timer datagram from %s:%d ignored: the session's receiver is %s:%d.\r\n", id(),
            addr_text(ip).c_str(), port, addr_text(ip_).c_str(), port_);
    return;
  }
  // Only a binary datagram from the receiver refreshes the session timeout here; a text answer
  // refreshes it in onTextIn.
  lastRecvOK_ = now();
  // onBinaryIn may rewrite the tag bytes, so it gets a writable copy of the caller's const buffer.
  uint8_t copy[kRecvBuf];
  std::memcpy(copy, d, static_cast<size_t>(len));
  onBinaryIn(copy, len);
}

void KRUC::onTextIn(const char* text, uint32_t ip, uint16_t port) {
  // The text carries the token: it is never logged.
  mymxmlDoc* doc = mymxmlLoadString(text);
  if (!doc) {
    xprintf("[%08X] KRUC_Timer OnTextIn invalid text.\r\n", id());
    return;
  }
  // Missing attributes read as empty strings. The document is freed before the checks, which use
  // only these copies.
  const std::string type = mymxmlGetAttributeValue(doc, "/M", "Type", "");
  const std::string result = mymxmlGetAttributeValue(doc, "/M", "Result", "");
  const std::string puid = mymxmlGetAttributeValue(doc, "/M/Param", "PUID", "");
  const std::string token = mymxmlGetAttributeValue(doc, "/M/Param", "Token", "");
  const std::string sessionText = mymxmlGetAttributeValue(doc, "/M/Param", "Session", "");
  mymxmlDelete(doc);
  // Stream Exist counts as a grant just like OK.
  if (type != "AddRsp" || (result != "OK" && result != "Stream Exist")) {
    xprintf("[%08X] KRUC_Timer OnTextIn invalid format or result.\r\n", id());
    return;
  }
  if (puid != puid_) {
    xprintf("[%08X] KRUC_Timer OnTextIn invalid PUID.\r\n", id());
    return;
  }
  std::unique_ptr<Request> r;
  bool listed = false;
  // While a first request is pending, only it can match; otherwise the queue is searched. Token,
  // address and port must all match.
  if (first_) {
    if (first_->token == token && first_->ip == ip && first_->port == port) r = std::move(first_);
  } else {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if ((*it)->token == token && (*it)->ip == ip && (*it)->port == port) {
        r = std::move(*it);
        requests_.erase(it);
        listed = true;
        break;
      }
    }
  }
  if (!r) {
    xprintf("[%08X] KRUC_Timer OnTextIn invalid Token.\r\n", id());
    return;
  }
  // With a session open, the answer grants another stream in it and counts as contact from the
  // receiver.
  if (sender_) {
    xprintf("[%08X] KRUC_Timer OnTextIn old session: id=%u.\r\n", id(), sessionId_);
    lastRecvOK_ = now();
  } else if (listed) {
    xprintf("[%08X] KRUC_Timer OnTextIn not first request.\r\n", id());
    AddStream(r->ip, r->port, r->token.c_str(), r->typeText.c_str(), r->resIdx, r->stream);
    return;
  } else {
    uint32_t session = 0;
    // The session id must be a plain decimal in 1..4294967295. A bad or zero id puts the request
    // back as first, to be resent until it times out.
    if (!parse_u32(sessionText.c_str(), &session) || session == 0) {
      xprintf("[%08X] KRUC_Timer OnTextIn invalid session id.\r\n", id());
      first_ = std::move(r);  // still pending: asked again until it times out
      return;
    }
    // If the sender cannot be opened, the request stays first and timeoutRequests retries it.
    if (!newSender(*r, session)) {
      first_ = std::move(r);
      return;
    }
  }
  grant(*r);
}

bool KRUC::newSender(const Request& r, uint32_t session) {
  xprintf("[%08X] NewXRUSender: id=%u.\r\n", id(), session);
  sender_ = XRUSender::Open(channels_, this, session, tuning_);
  if (!sender_) {
    xprintf("[%08X] NewXRUSender XRUSender_Open failed.\r\n", id());
    return false;
  }
  // The session's receiver is the granting request's address. From now on, binary datagrams from
  // any other source are ignored.
  ip_ = r.ip;
  port_ = r.port;
  sessionId_ = session;
  lastRecvOK_ = now();
  xprintf("[%08X] NewXRUSender ok.\r\n", id());
  return true;
}

void KRUC::grant(const Request& r) {
  // Granting resets the entry, which clears its byte counters, and sets waiti so frames are held
  // until a key frame. It also asks the uploader for one.
  Entry& e = map_[r.resType][r.resIdx][r.stream];
  e = Entry{};
  e.used = true;
  e.sendtm = now();
  e.waiti = true;
  e.birth = std::time(nullptr);
  changed_ = true;
  user_->krucRequestKeyFrame(r.resType, r.resIdx, r.stream);
}

void KRUC::deleteSender() {
  // Every stream entry and the session id are cleared here. Timer, AddStream and the destructor
  // call DelSession before this, but DeleteStream, DeleteAllStreams and a KE2 from the receiver do
  // not.
  xprintf("[%08X] DeleteXRUSender: id=%u.\r\n", id(), sessionId_);
  sender_.reset();
  sessionId_ = 0;
  for (auto& byType : map_)
    for (auto& byIdx : byType)
      for (Entry& e : byIdx) e = Entry{};
  changed_ = true;
}

void KRUC::onBinaryIn(uint8_t* d, int len) {
  // A datagram that fails wire::checkTail is dropped before its tag is read.
  if (!wire::checkTail(d, static_cast<size_t>(len))) {
    xprintf("[%08X] KRUC_Timer OnBinaryIn check sum failed.\r\n", id());
    return;
  }
  const wire::Tag tag = wire::tagOf(d, static_cast<size_t>(len));
  if (tag == wire::Tag::KE2) {
    xprintf("[%08X] KRUC_Timer OnBinaryIn KE2.\r\n", id());
    if (len < wire::kKE2Len) {
      xprintf("[%08X] KRUC_Timer OnBinaryIn KE2 invalid len: %d.\r\n", id(), len);
      return;
    }
    // A KE2 acts only when it is long enough and carries the current session id. It then ends the
    // session here without DelSession.
    if (wire::sessionOf(d) != sessionId_) {
      xprintf("[%08X] KRUC_Timer OnBinaryIn KE2 invalid SessionID: %u != %u.\r\n", id(), wire::sessionOf(d),
              sessionId_);
      return;
    }
    deleteSender();
    return;
  }
  if (tag == wire::Tag::KS2) {
    xprintf("[%08X] KRUC_Timer OnBinaryIn KS2.\r\n", id());
    if (len < wire::kKS2Len) {
      xprintf("[%08X] KRUC_Timer OnBinaryIn KS2 invalid len: %d.\r\n", id(), len);
      return;
    }
    if (wire::sessionOf(d) != sessionId_) {
      xprintf("[%08X] KRUC_Timer OnBinaryIn KS2 invalid SessionID: %u != %u.\r\n", id(), wire::sessionOf(d),
              sessionId_);
      return;
    }
    // Byte 18 holds the type in its high nibble and the stream in its low one, and byte 19 holds
    // the index. Unsigned bytes cannot be negative, so only the upper bounds are checked.
    const int type = d[18] >> 4;
    const int stream = d[18] & 0x0F;
    const int index = d[19];
    xprintf("[%08X] KRUC_Timer OnBinaryIn KS2: resType=%d resIdx=%d stream=%d.\r\n", id(), type, index, stream);
    if (type < kResTypes && stream < kStreams && index < kResIdx) {
      map_[type][index][stream].used = false;
      changed_ = true;
    }
    // The rest carries a keepalive echo; a receiver that leaves it zero sends none.
    bool echo = false;
    // If bytes 8 to 15 are all zero, the KS2 is not passed on. Otherwise its tag is rewritten to
    // KV2 and it goes to InputAckData like any other ack.
    for (int i = 8; i < 16; ++i) echo = echo || d[i] != 0;
    if (!echo) return;
    std::memcpy(d, "KV2", 3);
  }
  sender_->InputAckData(d, len);
}

int KRUC::WriteRawFrame(int type, int index, uint16_t frameNo, int kind, const uint8_t* frame, int len) {
  // The sender's timer runs first. While it still holds unsent data, the frame is refused with 1
  // and not copied.
  if (sender_) {
    sender_->Timer();
    if (sender_->hasUnsent()) return 1;
  }
  if (len < 12 || !frame) {
    xprintf("[%08X] KRUC_WriteRawFrame invalid iFrameLen: %d.\r\n", id(), len);
    return -3;
  }
  if (type < 0 || type >= kResTypes || index < 0 || index >= kResIdx) return -3;
  // Only stream 0 of each type and index carries frames. A stream that is not granted drops them
  // and returns 0.
  Entry& e = map_[type][index][0];
  if (!e.used) return 0;
  // While waiti is set, frames whose byte 8 is zero are dropped. The first frame with a non-zero
  // byte 8 clears waiti and is sent.
  if (e.waiti) {
    if (frame[8] == 0) return 0;
    e.waiti = false;
  }
  if (!sender_) return 0;
  try {
    // The prefix buffer only grows and is reused across frames.
    if (frameBuf_.size() < static_cast<size_t>(len) + wire::kRawPrefix)
      frameBuf_.resize(static_cast<size_t>(len) + wire::kRawPrefix);
  } catch (const std::bad_alloc&) {
    xprintf("[%08X] KRUC_WriteRawFrame realloc failed.\r\n", id());
    return -4;
  }
  wire::putRawPrefix(frameBuf_.data(), frameNo, kind);
  std::memcpy(frameBuf_.data() + wire::kRawPrefix, frame, static_cast<size_t>(len));
  e.sendtm = now();
  const int r = sender_->SendFrame(type, index, 0, frame[8], frameBuf_.data(), len + wire::kRawPrefix);
  if (r == kFrameTooLarge) {
    // It can never be sent. What follows it up to the next key frame depends on it: the
    // stream goes on from there, as after its start.
    xprintf("[%08X] KRUC_WriteRawFrame frame dropped: resType=%d resIdx=%d no=%d len=%d, waiting for a key frame.\r\n",
            id(), type, index, frameNo, len);
    e.waiti = true;
    return 0;
  }
  if (r != 0) return r;
  // Sent bytes are counted as mbs, kbs and bytes in steps of 1024. Example: 1000 bytes held plus
  // 1100 sent make 2100, which adds 2 to kbs and leaves 52.
  e.bytes += len + wire::kRawPrefix;
  while (e.bytes >= 1024) {
    e.bytes -= 1024;
    if (++e.kbs >= 1024) {
      e.kbs -= 1024;
      ++e.mbs;
    }
  }
  return 0;
}

bool KRUC::anyUsed() const {
  for (const auto& byType : map_)
    for (const auto& byIdx : byType)
      for (const Entry& e : byIdx)
        if (e.used) return true;
  return false;
}

// Only stream 0 is touched. A matching first or queued request is cancelled even without a
// session. With a session the stream is removed, and removing the last used stream ends the
// session.
void KRUC::DeleteStream(int type, int index) {
  if (type < 0 || type >= kResTypes || index < 0 || index >= kResIdx) return;
  // A stream still asked for must not be granted after it was stopped.
  if (first_ && first_->resType == type && first_->resIdx == index && first_->stream == 0) first_.reset();
  dropRequestsFor(type, index, 0);
  if (!sender_) return;
  sender_->DelStream(type, index);
  map_[type][index][0].used = false;
  changed_ = true;
  if (!anyUsed()) deleteSender();
}

// Pending requests are cleared first. Then each used stream 0 is removed from the sender before
// the session is dropped.
void KRUC::DeleteAllStreams() {
  first_.reset();
  requests_.clear();
  if (!sender_) return;
  for (int ty = 0; ty < kResTypes; ++ty)
    for (int ix = 0; ix < kResIdx; ++ix)
      if (map_[ty][ix][0].used) {
        sender_->DelStream(ty, ix);
        map_[ty][ix][0].used = false;
      }
  deleteSender();
}

// Bad types and indices are logged; a stream out of range just returns false.
bool KRUC::IsStreamExist(int type, int index, int stream) const {
  if (type < 0 || type >= kResTypes) {
    xprintf("[%08X] KRUC_ISStreamExist invalid res type: %d.\r\n", id(), type);
    return false;
  }
  if (index < 0 || index >= kResIdx) {
    xprintf("[%08X] KRUC_ISStreamExist invalid res idx: %d.\r\n", id(), index);
    return false;
  }
  return stream >= 0 && stream < kStreams && map_[type][index][stream].used;
}

// Data goes to whatever receiver the session has at the time of the call.
int KRUC::xruSendData(int channel, const uint8_t* data, int len) {
  return user_->krucSendData(ip_, port_, channel, data, len);
}

// Each repeat keeps its own copy of the data and of the receiver at the time of the call, so
// copies still reach the old receiver after the session moves. An allocation failure drops the
// repeat with a log line.
void KRUC::xruSendAgain(const uint8_t* data, int len, int rounds, const char* what) {
  if (!data || len <= 0 || rounds <= 0) return;
  try {
    Repeat r;
    r.ip = ip_;
    r.port = port_;
    r.data.assign(data, data + len);
    r.rounds = rounds;
    r.last = now();
    r.what = what;
    repeats_.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    xprintf("[%08X] KRUC %s repeat malloc failed.\r\n", id(), what);
  }
}

void KRUC::sendRepeats(bool all) {
  const uint32_t t = now();
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    Repeat& r = *it;
    // Each round sends to every channel. Without all, each repeat gets at most one round per call,
    // and only once kRepeatGapMs has passed since its last round. Finished repeats are erased.
    while (r.rounds > 0 && (all || t - r.last >= kRepeatGapMs)) {
      for (int c = 0; c < channels_; ++c) {
        const int rv = user_->krucSendData(r.ip, r.port, c, r.data.data(), static_cast<int>(r.data.size()));
        xprintf("%s pSendDataFun: i=%d, rv=%d.\r\n", r.what, c, rv);
      }
      --r.rounds;
      r.last = t;
      if (!all) break;
    }
    it = r.rounds > 0 ? std::next(it) : repeats_.erase(it);
  }
}

void KRUC::xruSetTransBitrate(int kbps) { user_->krucSetTransBitrate(kbps); }

void KRUC::Report(int idxColumns) const {
  // Columns are clamped to 0..kResIdx. Type 0, which AddStream never grants, is skipped, and row 5
  // (mbs) is printed in hex.
  const int cols = std::min(std::max(idxColumns, 0), kResIdx);
  nprintf("=== KRUC_Report prev ===\r\n");
  nprintf("s_iPrintResTypeNum: %d.\r\n", kResTypes);
  nprintf("s_iPrintResIdxNum: %d.\r\n", cols);
  nprintf("s_iPrintStreamNum: %d.\r\n", kStreams);
  nprintf("=== KRUC_Report begin ===\r\n");
  nprintf("iChannelNum: %d.\r\n", channels_);
  nprintf("szPUID: %s.\r\n", puid_.c_str());
  nprintf("hKRUCUser: 0x%08X.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(user_)));
  nprintf("uiSessionID: %u.\r\n", sessionId_);
  nprintf("uiIP: %s.\r\n", addr_text(ip_).c_str());
  nprintf("usPort: %d.\r\n", port_);
  nprintf("uiLastRecvOKTime: 0x%08X.\r\n", lastRecvOK_);
  nprintf("mapStream:\r\n");
  static const char* const kRows[] = {"used", "sendtm", "waiti", "bytes", "kbs", "mbs", "birth"};
  for (int ty = 1; ty < kResTypes; ++ty) {
    nprintf("res: %d.\r\n", ty);
    nprintf("\tstream  idx ");
    for (int ix = 0; ix < cols; ++ix) nprintf("%8d ", ix);
    nprintf("\r\n");
    for (int st = 0; st < kStreams; ++st) {
      for (int row = 0; row < 7; ++row) {
        nprintf("\t%2d%8s: ", st, kRows[row]);
        for (int ix = 0; ix < cols; ++ix) {
          const Entry& e = map_[ty][ix][st];
          const long long v[] = {e.used, e.sendtm, e.waiti, e.bytes, e.kbs, e.mbs, static_cast<long long>(e.birth)};
          if (row == 5)
            nprintf("%08X ", static_cast<unsigned>(v[row]));
          else
            nprintf("%8lld ", v[row]);
        }
        nprintf("\r\n");
      }
    }
  }
  auto print_request = [&](const Request& r, int no) {
    nprintf("no: %d.\r\n", no);
    nprintf("\tuiIP: %s.\r\n", addr_text(r.ip).c_str());
    nprintf("\tusPort: %d.\r\n", r.port);
    // Tokens are credentials: masked in the report as in the log.
    nprintf("\tszToken: %s.\r\n", r.token.empty() ? "" : "********");
    nprintf("\tiResType: %d.\r\n", r.resType);
    nprintf("\tiResIdx: %d.\r\n", r.resIdx);
    nprintf("\tiStream: %d.\r\n", r.stream);
    nprintf("\tiSendCnt: %d.\r\n", r.sendCnt);
    nprintf("\tuiLastSendTime: 0x%08X.\r\n", r.lastSendTime);
    nprintf("\tszRequest:\r\n(carries the token, not shown)\r\nEND.\r\n");
  };
  nprintf("pFirstRequest: 0x%08X\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(first_.get())));
  if (first_) print_request(*first_, 0);
  nprintf("lstAddStreamRequest:\r\n");
  int no = 0;
  for (const auto& r : requests_) print_request(*r, no++);
  nprintf("hXRUSender: 0x%08X.\r\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(sender_.get())));
  XRUSender_Report(sender_.get(), *tuning_);
  nprintf("=== KRUC_Report end ===\r\n");
}

}  // namespace zrp::upload
