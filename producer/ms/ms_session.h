#pragma once
// The session record of MS and the steps shared by its files. Internal to ms/.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "list/MiniList.h"
#include "ms.h"
#include "mymxml/mymxml.h"
#include "nkpacket/held.h"
#include "nkpacket/llNKPacket.h"
#include "yst/read_ahead.h"

namespace zrp::ms {

// Registration runs through states 1 to 10; 11 is the command phase.
enum class State : int {
  Connect = 1,
  ConnectProbe = 2,
  SendPost = 3,
  RecvPostHead = 4,
  RecvPostBody = 5,
  RecvPostContent = 6,
  SendHash = 7,
  RecvCertify = 8,
  RecvParamLen = 9,
  RecvParams = 10,
  Command = 11,
};

// Error numbers of the session.
enum Error : int {
  kErrUnknown = -1,
  kErrArgument = -2,
  kErrParamLen = -3,
  kErrRedirectError = -4,
  kErrTooLong = -5,   // reply head, Content-Length or post text
  kErrBadReply = -6,  // no Content-Length, unusable redirect
  kErrMemory = -7,
  kErrRecv = -8,
  kErrSend = -9,
  kErrTimeout = -10,
  kErrSync = -51,
  kErrVersion = -52,
  kErrCtrlFlag = -53,
  kErrMsgType = -54,
  kErrLength = -55,
  kErrPacketType = -56,
  kErrReplyVersion = -57,
  kErrNetUnreachable = -101,
  kErrRefused = -102,
  kErrConnect = -103,
};

inline constexpr int kWorkSize = 1024;
inline constexpr int kMaxPost = 1023;
inline constexpr uint32_t kDefaultKeepaliveMs = 15000;
inline constexpr uint32_t kDefaultTimeoutMs = 45000;
inline constexpr uint32_t kRequestTimeoutMs = 30000;
// A received body beyond this is refused (-55) before anything is allocated: messages are
// XML texts of a few KiB.
inline constexpr uint32_t kMaxBody = 1u << 20;
// Queues are bounded: a full send queue refuses the message (1), a full receive list drops
// the packet (logged), the ids of requests that timed out unanswered are kept for this many.
inline constexpr int kMaxSendQueue = 1024;
inline constexpr int kMaxRecvList = 1024;
inline constexpr size_t kMaxTimedOut = 1024;
inline constexpr int kMaxRedirects = 8;
inline constexpr size_t kMaxAddr = 63;

struct MS {
  // Lock discipline: `lock` guards every field below. Each MS_* call takes it once and runs
  // its step with it held; the producer calls them under its instance lock (instance lock,
  // then this one). Nothing else is locked under it but the log and what the caller's hold
  // hook takes (a leaf of the caller's own).
  std::mutex lock;

  // What the session holds for its caller, every record of its queues and transfers,
  // charged through the caller's hook before it is made (MS_SetHoldFun).
  llNKHeld held;

  int sock = -1;
  State state = State::Connect;
  int error = 0;  // sticky: once a step failed, every later step reports it again

  std::string addr;
  uint16_t port = 0;
  bool fixAddr = false;
  std::string host;
  int redirects = 0;

  mymxmlDoc* doc = nullptr;  // the register document, kept for every post
  uint8_t pswHash[16] = {};
  uint8_t producerPsw[64] = {};

  uint32_t keepaliveMs = kDefaultKeepaliveMs;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  uint32_t lastRecv = 0;
  uint32_t lastKeepalive = 0;

  // Packet headers and bodies once registered are taken out of bytes read ahead (the
  // registration reads exactly what it needs); emptied whenever the socket goes.
  yst::ReadAhead readAhead{16 * 1024};

  // Registration transfers: the post text, then the replies in `work`.
  std::string post;
  uint8_t work[kWorkSize + 1] = {};
  int workLen = 0;
  int workOffset = 0;
  bool textReply = false;
  uint8_t hashBlock[48] = {};

  // Command phase.
  bool expectHeader = true;
  llNKHeldPacketPtr recving{nullptr, llNKHeldFree{&held}};
  MiniList sendQueue{};
  llNKHeldPacketPtr sending{nullptr, llNKHeldFree{&held}};
  int sendOffset = 0;
  std::map<uint32_t, uint32_t> pending;  // transaction id -> creation tick
  std::deque<uint32_t> timedOut;         // requests forgotten unanswered after 30 s
  std::map<uint32_t, uint32_t> filedAt;  // filed responses not yet taken -> arrival tick
  MiniList requests{};
  MiniList responses{};
  MiniList notifies{};
  // A response was filed since MS_GetPollInfo last looked: a receive call's own step may
  // file one after its caller has passed its transaction, and the socket will not tell.
  bool responseFiled = false;
  uint32_t transCounter = 0;

  llNKCipher cipher;
  bool keysReady = false;
  int compress = 0;
  uint32_t localAddr = 0;
  uint16_t localPort = 0;
};

// One step of the state machine (ms_run.cpp), lock held.
int doRun(MS* s);
// Registration states 1 to 10 (ms_register.cpp): the step result.
int registerStep(MS* s);
// Command phase (ms_command.cpp): receive what is complete, then send.
int commandStep(MS* s);
void queueKeepalive(MS* s);
// Requests unanswered for 30 s, and answers left untaken for 30 s (the caller gave up on
// them), are forgotten; their ids answer "timed out" once.
void expirePending(MS* s);
// Builds and queues one message packet (ms_command.cpp): 0, 1, -53, -7.
int queueMessage(MS* s, int crypt, int msgType, uint32_t trans, const char* msg, int len, bool addressed, int idType,
                 const char* dst, int domainRoad);

// Closes the socket and records a failure.
int fail(MS* s, int error);
void closeSocket(MS* s);

}  // namespace zrp::ms
