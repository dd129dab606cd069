#pragma once
// The client session engine: one instance is one TCP session of a client terminal with
// the access server. No thread of its own: every exported call takes `lock` and runs one
// non-blocking step (llNK_doRun). Internal to the NK library.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "list/MiniList.h"
#include "nkpacket/held.h"
#include "nkpacket/llNKPacket.h"
#include "nkproxy/Proxy.h"
#include "yst/read_ahead.h"

namespace nk {

inline constexpr const char* kVersion = "v2.2020.9.22";
inline constexpr int kWorkSize = 4096;
inline constexpr int kMaxRegister = 4095;
inline constexpr uint32_t kMaxExtension = 4096;
// Most messages are a few hundred bytes; a larger body is read straight into its packet.
inline constexpr std::size_t kReadAheadSize = 16 * 1024;

enum Status : int { kConnect = 1, kConnectProbe = 2, kRegister = 3, kOnline = 4 };

// Steps of the registration with the access server (register.cpp), each one transfer.
enum class RegState {
  Idle,         // not registering: before the connection, after a redirect, online
  SendRequest,  // "POST /CAS" and the register document
  RecvFirst4,   // "HTTP" (a redirect) or the start of the challenge
  RecvRedirectHead,
  RecvRedirectContent,
  RecvChallenge,
  SendAnswer,  // the 32-byte answer to the challenge
  RecvResult,
  RecvExtensionLen,
  RecvExtension,
};

// Error numbers kept in the instance.
enum Error : int {
  kErrRegister = -1,
  kErrConnect = -2,
  kErrTimeout = -3,
  kErrMemory = -4,
  kErrSend = -5,
  kErrRecv = -6,
  kErrStopped = -7,
  kErrNetUnreachable = -8,
  kErrRefused = -9,
  kErrHostUnreachable = -10,
  kErrExtensionLen = -104,
  kErrNoContentLength = -108,
  kErrContentTooLong = -109,
  kErrRedirect = -111,
  kErrChallengeKind = -113,
};

struct Instance;

// Charging what an instance holds for its caller (nkpacket/held.h): called with bytes > 0
// before they are allocated (0 allows, anything else refuses) and with bytes < 0 when they go.
using HoldFun = llNKHoldFun;

// Frees a record the instance holds and gives its charge back (held.cpp).
void freePacket(Instance* in, llNKPacket* p);
struct HeldFree {
  Instance* in;
  void operator()(llNKPacket* p) const noexcept { freePacket(in, p); }
};
// A record of the instance held outside its queues (being received, being sent, just taken
// off a queue); a queue owns what it links, so ownership passes with release().
using HeldPacketPtr = std::unique_ptr<llNKPacket, HeldFree>;

struct Instance {
  // Lock discipline: every field below is guarded by `lock`, taken once by each exported
  // call (recursive, so a call may run a step inside another); nothing else is locked
  // under it except the process-wide log lock.
  std::recursive_mutex lock;

  // Access server and identity.
  std::string casAddr;
  uint16_t casPort = 0;
  std::string userId;
  uint8_t passwordHash[16] = {};
  std::string epid;
  std::string areaCode;
  std::string clientType;
  std::string userData;
  std::string host;  // empty: no Host line
  bool fixCASAddr = false;

  // Outbound proxy.
  bool byProxy = false;
  std::string proxyType;
  std::string proxyAddr;
  uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  ProxyPtr proxy;

  int status = kConnect;
  RegState regState = RegState::Idle;
  int error = 0;  // the first error met; once set the instance is dead and keeps it
  int dnsStatus = -1;
  int sock = -1;

  uint8_t work[kWorkSize + 1] = {};
  int workLen = 0;     // bytes to send or to receive in the registration step
  int workOffset = 0;  // progress of that transfer

  uint32_t requestTimeoutMs = 30000;
  int maxSendList = 1024;
  // Received requests kept for llNK_RecvRequest (negative: no limit); beyond, a request is
  // read past on arrival and never allocated.
  int maxRecvRequests = -1;

  // What the instance holds for its caller: every record of its queues and transfers
  // (header room, body, the record itself), charged through its hook before it is made.
  llNKHeld holdings;

  llNKCipher cipher;
  bool keysReady = false;

  // Session parameters from the registration.
  uint32_t keepaliveMs = 10000;
  uint32_t sessionTimeoutMs = 30000;
  int platformFlag = 0;
  int priority = 0;
  int compressAlg = 0;
  int32_t userIndex = 0;
  bool hasUserIndex = false;
  char cuid[29] = {};
  bool hasCuid = false;

  // Packet transfers once online. Headers and bodies are taken out of bytes read ahead
  // (the registration before reads exactly what it needs, so nothing of it is left here).
  yst::ReadAhead readAhead{kReadAheadSize};
  // A caller that watches the socket itself reports when it is ready (llNK_SetSocketReady,
  // which clears readAhead.drained()); from its first report on, a step reads the socket
  // only when no read found it drained since the last report, so that the calls taking
  // received messages (each a step) do not each meet EAGAIN. A caller that never reports
  // keeps a read in every step.
  bool readinessByCaller = false;
  bool recvHeader = true;
  int recvOffset = 0;
  HeldPacketPtr recving{nullptr, HeldFree{this}};
  // Body bytes still to read past when the message is one nobody takes (recving is null).
  uint32_t skipLeft = 0;
  HeldPacketPtr sending{nullptr, HeldFree{this}};
  int sendOffset = 0;

  uint32_t lastSend = 0;
  uint32_t lastRecv = 0;
  uint32_t lastRun = 0;
  uint32_t transCounter = 0;

  MiniList sendQueue{};
  MiniList pending{};  // records without body: transaction id and creation tick
  MiniList responses{};
  MiniList notifies{};
  MiniList notifiesEx{};
  MiniList reports{};
  MiniList requests{};

  int headerSize() const { return platformFlag ? NKPKT_PLATFORM_HEADER_LEN : NKPKT_DEVICE_HEADER_LEN; }
};

struct CreateArgs {
  const char* casAddr;
  uint16_t casPort;
  const char* userId;
  const unsigned char* passwordHash;
  const char* epid;
  const char* areaCode;
  const char* clientType;
  const char* userData;
  int fixCASAddr;
  const char* host;
  bool byProxy;
  const char* proxyType;
  const char* proxyAddr;
  uint16_t proxyPort;
  const char* proxyUser;
  const char* proxyPassword;
};

// Creation and destruction (create.cpp): 0, 2 bad argument, -4 no memory.
int doCreate(const CreateArgs& a, Instance** out);
Instance* createWithoutChat(int sock, int keepaliveMs, int timeoutMs, int isPlatform, const uint8_t key[16],
                            const char* epid);
void destroy(Instance* in);

// One step of the state machine (run.cpp): 0, or the error once online.
int doRun(Instance* in);
void setError(Instance* in, int error);
void armHeaderRead(Instance* in);

// Registration (register.cpp).
bool buildRegisterRequest(Instance* in);
void registerStep(Instance* in);

// Online transfers (pumps.cpp).
void recvPump(Instance* in);
void sendPump(Instance* in);
// What the next step waits for (pumps.cpp): 0 with the socket and the events (1 readable,
// 2 writable); 1 when there is no socket to wait on (resolving, a proxy hand-shake); 3
// when responses or notifies wait to be taken; the error number once one is set.
int pollInfo(Instance* in, int* sock, int* events);
// Milliseconds until a step has timed work (session time-out, keepalive, a request's
// time-out): 0, or the session's error number once it has failed.
int timerInfo(Instance* in, int* ms);

// Sending (send.cpp): the results of the llNK_* send calls.
int doSendRequest(Instance* in, int dstType, const char* dstId, const char* body, int length, int crypt,
                  uint32_t* transId, bool pending, int domainRoad);
int doSendResponse(Instance* in, int dstType, const char* dstId, const char* body, int length, int crypt,
                   uint32_t transId, int domainRoad, int msgType, const char* caller);

// What the instance holds (held.cpp). A record holds itself and, while its buffer is
// attached, header room, body and the closing zero byte; a pending request's record has no
// buffer.
inline constexpr std::size_t kRecordBytes = NKPKT_RECORD_BYTES;
inline std::size_t packetBytes(int headerSize, uint32_t bodyLen) { return llNKPacket_HeldBytes(headerSize, bodyLen); }
// Charges `bytes` before they are allocated: true, or false (nothing charged) when the
// caller's hook refuses them.
bool hold(Instance* in, std::size_t bytes);
void unhold(Instance* in, std::size_t bytes);
// 0 set, 1 refused because the instance holds something already (what it holds would
// then be charged to one hook and given back to another).
int setHoldFun(Instance* in, HoldFun fun, void* context);
// A record charged before `make` makes it (`bytes`: its packetBytes, or kRecordBytes for
// one without buffer): null with *refused set when the caller's hook refuses it, null when
// memory is short; nothing stays charged then.
template <class Make>
HeldPacketPtr makeHeld(Instance* in, std::size_t bytes, bool* refused, Make make) {
  *refused = !hold(in, bytes);
  if (*refused) return HeldPacketPtr(nullptr, HeldFree{in});
  HeldPacketPtr p(make(), HeldFree{in});
  if (!p) unhold(in, bytes);
  return p;
}
// Unlinks the node from the queue and frees it; every record of a queue, for freeQueue.
void deleteNode(Instance* in, MiniList* q, llNKPacket* p);
void freeQueue(Instance* in, MiniList* q);

// Receiving (recv.cpp): hands a record's body to the caller (null when memory is short, the
// record then keeps it); the record stays its owner's to free.
char* handOut(Instance* in, llNKPacket* p, int* length, int* crypt);
int takeResponse(Instance* in, uint32_t transId, char** body, int* length, int* crypt);

// Logging (log.cpp). Lines go to YSTLog and to the caller's callback; the text of a
// message is masked (text::mask_secrets) before it reaches either. A line that goes to
// neither (no callback, its YSTLog level off) is neither formatted nor masked.
void setLogFun(void (*fun)(int level, const char* text));
// Whether a line at this YSTLog level goes anywhere; asked before building what a line shows.
bool logWanted(const char* ystLevel);
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line of a message that went in or out, at "llnk_msg": "[EPID] <what> ok: trans=<id>"
// (without the id when transId is null), then the message text, masked.
void logMessageText(const Instance* in, const char* what, const uint32_t* transId, const char* body, int length);
// What the "llnk_msg" lines have cost so far, process-wide: lines formatted and message
// texts masked for them.
struct MessageLogCost {
  std::size_t lines = 0;
  std::size_t texts = 0;
};
MessageLogCost messageLogCost();
// A progress line at a named custom level (the request helpers' "nka" and "wbta").
void logAt(const char* ystLevel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nk

// The opaque handle of the exported interface.
struct llNKInstance : nk::Instance {};
