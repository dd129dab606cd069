// Registration: "POST /CAS" request, redirect or challenge, answer, result, extension.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/MyMD5.h"
#include "media/bytes.h"
#include "mymxml/mymxml.h"
#include "nksession/engine.h"
#include "obl/obl.h"
#include "text/secrets.h"
#include "yst/yst.h"

namespace nk {
namespace {

// Sets the sub-state and the size and starting offset of its next transfer. A non-zero offset lets
// a receive keep bytes already in work: for example, (RecvChallenge, 56, 4) keeps the 4 bytes read
// in RecvFirst4 at work[0..3] and goes on reading into work[4..55].
void expect(Instance* in, RegState state, int length, int offset = 0) {
  in->regState = state;
  in->workLen = length;
  in->workOffset = offset;
}

// Continues the receive of the current step: true when all workLen bytes are there.
bool recvWork(Instance* in) {
  // A result of 0 or 2 refreshes lastRecv, so a reply that comes in pieces keeps doRun's session
  // time-out from firing; only 0 tells the caller that all workLen bytes are in.
  int r = YST_TCPRecvDataNB(in->sock, in->work, &in->workOffset, in->workLen);
  if (r == -1) {
    setError(in, kErrRecv);
    return false;
  }
  if (r == 0 || r == 2) in->lastRecv = OBL_GetTickCount();
  return r == 0;
}

bool sendWork(Instance* in) {
  // Like recvWork, but results 0 and 2 refresh lastSend, and only 0 means the whole of
  // work[0..workLen) has gone.
  int r = YST_TCPSendDataNB(in->sock, in->work, &in->workOffset, in->workLen);
  if (r == -1) {
    setError(in, kErrSend);
    return false;
  }
  if (r == 0 || r == 2) in->lastSend = OBL_GetTickCount();
  return r == 0;
}

// Error numbers of refusals: base - n for n in 1..span, else other.
int mapped(int n, int base, int span, int other) { return (n >= 1 && n <= span) ? base - n : other; }

// Accepts only text that strtol reads to its end: "12" succeeds, while "12x", "" and values
// outside long fail. As with strtol, a sign and leading blanks are still allowed.
bool strictInt(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

void onRedirectHead(Instance* in) {
  log(2, "llNK_Run Register recv http head ok.\r\n%s", reinterpret_cast<char*>(in->work));
  // Takes the first "Content-Length:" found anywhere in the head, exactly as spelled here.
  const char* cl = std::strstr(reinterpret_cast<char*>(in->work), "Content-Length:");
  if (!cl) {
    log(1, "llNK_Run parse http head failed, no content length.");
    setError(in, kErrNoContentLength);
    return;
  }
  cl += std::strlen("Content-Length:");
  while (*cl == ' ' || *cl == '\t') ++cl;
  if (*cl < '0' || *cl > '9') {
    log(1, "llNK_Run parse http head failed, no content length.");
    setError(in, kErrNoContentLength);
    return;
  }
  unsigned long n = 0;
  while (*cl >= '0' && *cl <= '9' && n < kWorkSize) n = n * 10 + static_cast<unsigned long>(*cl++ - '0');
  // The content must leave room in work for the terminating zero that onRedirectContent writes at
  // work[n]. For example, "Content-Length: 57" gives workLen 57, read from the start of work and
  // over the head.
  if (n >= static_cast<unsigned long>(kWorkSize)) {
    log(1, "llNK_Run parse http head failed, content too long.");
    setError(in, kErrContentTooLong);
    return;
  }
  expect(in, RegState::RecvRedirectContent, static_cast<int>(n));
}

void onRedirectContent(Instance* in) {
  // workLen is below kWorkSize, so the zero fits and turns the content into a C string for the
  // parser.
  in->work[in->workLen] = 0;
  const char* text = reinterpret_cast<char*>(in->work);
  log(2, "llNK_Run Register recv http content ok.\r\n%s", text::mask_secrets(text).c_str());
  mymxmlDoc* doc = mymxmlLoadString(text);
  const char* err = doc ? mymxmlGetAttributeValue(doc, "/Redirect", "Error", nullptr) : nullptr;
  if (!err) {
    mymxmlDelete(doc);
    setError(in, kErrRedirect);
    return;
  }
  long e = 0;
  // A missing or unparsable document fails with kErrRedirect. A non-zero Error is mapped into
  // -501..-600, and a non-numeric one gives -499.
  if (!strictInt(err, &e) || e != 0) {
    log(1, "llNK_Run parse http content, err: %s.", err);
    setError(in, strictInt(err, &e) ? mapped(static_cast<int>(e), -500, 100, -499) : -499);
    mymxmlDelete(doc);
    return;
  }
  const char* addrText = mymxmlGetAttributeValue(doc, "/Redirect/Server", "Addr", nullptr);
  std::string addr = addrText ? addrText : "";
  mymxmlDelete(doc);
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon >= 248 || addr.find_first_of("\r\n") != std::string::npos) {
    setError(in, kErrRedirect);
    return;
  }
  log(2, "llNK_Run parse http content ok: %s.", addr.c_str());
  long port = 0;
  // The port must be all digits. It is kept modulo 65536, and a value that comes to 0 is refused.
  if (!strictInt(addr.c_str() + colon + 1, &port) || static_cast<uint16_t>(port) == 0) {
    setError(in, kErrRedirect);
    return;
  }
  // With fixCASAddr the configured host stays and only the port is taken.
  if (!in->fixCASAddr) in->casAddr = addr.substr(0, colon);
  in->casPort = static_cast<uint16_t>(port);
  OBL_CloseSocket(in->sock);
  in->sock = -1;
  in->readAhead.reset();  // nothing of the old server may be taken for the new one's
  // Status kConnect ends registerStep's loop at its next check; the following doRun step connects
  // to the new address.
  in->status = kConnect;
  in->regState = RegState::Idle;
}

void onChallenge(Instance* in) {
  log(2, "llNK_Run Register recv challenge ok.");
  const uint8_t* c = in->work;
  // work holds 56 bytes: byte 0 is the kind and must be 2, bytes 4..7 are a big-endian status, and
  // bytes 8..39 are the 32-byte challenge. A status of 5 maps to -305; one outside 1..99 maps to
  // -299.
  if (c[0] != 2) {
    setError(in, kErrChallengeKind);
    return;
  }
  const int32_t status = static_cast<int32_t>(media::bytes::get_be32(c + 4));
  if (status != 0) {
    log(1, "llNK_Run Register recv challenge failed status: %d.", status);
    setError(in, mapped(status, -300, 99, -299));
    return;
  }
  // D = MD5(hash || challenge) proves the password hash; K = MD5(hash || D) keys the bodies.
  uint8_t d[16], k[16];
  MyMD5_CTX md5;
  MyMD5_Init(&md5);
  MyMD5_Update(&md5, in->passwordHash, 16);
  MyMD5_Update(&md5, c + 8, 32);
  MyMD5_Final(&md5, d);
  MyMD5_Init(&md5);
  MyMD5_Update(&md5, in->passwordHash, 16);
  MyMD5_Update(&md5, d, 16);
  MyMD5_Final(&md5, k);
  const bool ok = llNKCipher_Init(&in->cipher, k);
  // The body key is wiped from the stack once the cipher holds it, whether or not initialisation
  // succeeded.
  std::memset(k, 0, sizeof k);
  if (!ok) {
    log(1, "llNK_Run Register MyAES_Init failed.");
    setError(in, kErrMemory);
    return;
  }
  in->keysReady = true;
  // The answer is 32 bytes, D followed by 16 zero bytes, sent from offset 0.
  std::memset(in->work, 0, 32);
  std::memcpy(in->work, d, 16);
  expect(in, RegState::SendAnswer, 32);
}

void onExtension(Instance* in, uint32_t length) {
  log(2, "llNK_Run Register extend param ok.");
  const uint8_t* e = in->work;
  // Each field is read only when length reaches it: keepalive seconds (0-1), session time-out
  // seconds (2-3), platform flag (4), compression (6), priority (7), user index (8-11), cuid
  // (12-39). For example, length 4 with bytes 00 1E 00 5A gives 30000 ms and 90000 ms and leaves
  // the rest unchanged.
  if (length >= 2) {
    in->keepaliveMs = media::bytes::get_be16(e) * 1000u;
    log(2, "\tkeepalive interval: %ums.", in->keepaliveMs);
  }
  if (length >= 4) {
    in->sessionTimeoutMs = media::bytes::get_be16(e + 2) * 1000u;
    log(2, "\tconnect timeout: %ums.", in->sessionTimeoutMs);
  }
  if (length >= 5) {
    in->platformFlag = e[4];
    log(2, "\tplatform flag: %d.", in->platformFlag);
  }
  if (length >= 7) {
    in->compressAlg = e[6];
    log(2, "\tsupport compress alg: %d.", in->compressAlg);
  }
  if (length >= 8) {
    in->priority = e[7];
    log(2, "\tpriority: %d.", in->priority);
  }
  if (length >= 12) {
    in->userIndex = static_cast<int32_t>(media::bytes::get_be32(e + 8));
    in->hasUserIndex = true;
    log(2, "\tuseridx: %d.", in->userIndex);
  }
  if (length >= 40) {
    std::memcpy(in->cuid, e + 12, 28);
    // The copied 28 bytes are not zero-terminated themselves, so the terminator is set here.
    in->cuid[28] = 0;
    in->hasCuid = true;
    log(2, "\tcuid: %s.", in->cuid);
  }
}

void registered(Instance* in) {
  // The header form is fixed now: arm the first header read and go online.
  armHeaderRead(in);
  in->status = kOnline;
  in->regState = RegState::Idle;
}

}  // namespace

bool buildRegisterRequest(Instance* in) {
  mymxmlDoc* doc = mymxmlNew("1.0");
  if (!doc) {
    setError(in, kErrMemory);
    return false;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  // Through a proxy the local address is not asked for, so IP and Port go out built from 0.
  if (!in->byProxy) OBL_TCPGetLocalAddr(in->sock, &ip, &port);
  char ipText[16];
  OBL_U32ToAddr(ip, ipText);
  mymxmlSetAttributeValue(doc, "/Root", "Term", "CU");
  mymxmlSetAttributeValue(doc, "/Root", "User", in->userId.c_str());
  mymxmlSetAttributeValue(doc, "/Root", "EPID", in->epid.c_str());
  mymxmlSetAttributeValue(doc, "/Root", "Client", in->clientType.c_str());
  mymxmlSetAttributeValue(doc, "/Root", "Area", in->areaCode.c_str());
  mymxmlSetAttributeValue(doc, "/Root", "IP", ipText);
  mxml_node_t* root = mymxmlSetAttributeValuef(doc, "/Root", "Port", "%u", static_cast<unsigned>(port));
  // Each attribute on userData's /Root is written onto the request's Root after the fixed ones.
  // Text that does not parse, or that has no /Root, adds nothing.
  if (!in->userData.empty() && root) {
    if (mymxmlDoc* ud = mymxmlLoadString(in->userData.c_str())) {
      if (mxml_node_t* top = mymxmlGetNode(ud, "/Root")) {
        for (int i = 0, n = mxmlElementGetAttrCount(top); i < n; ++i) {
          const char* name = nullptr;
          const char* value = mxmlElementGetAttrByIndex(top, i, &name);
          if (name && value) mymxmlSetNodeAttributeValue(root, name, value);
        }
      }
      mymxmlDelete(ud);
    }
  }
  char* xml = mymxmlSaveAllocString(doc);
  mymxmlDelete(doc);
  if (!xml) {
    setError(in, kErrMemory);
    return false;
  }
  std::string head =
      "POST /CAS HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: Keep-Alive\r\n";
  if (!in->host.empty()) head += "Host: " + in->host + "\r\n";
  const size_t xmlLen = std::strlen(xml);
  head += "Content-Length: " + std::to_string(xmlLen) + "\r\n\r\n";
  // Head and XML must fit together in kMaxRegister, because the whole request is copied into work
  // and sent as one transfer.
  if (head.size() + xmlLen > static_cast<size_t>(kMaxRegister)) {
    log(1, "BuildRegisterRequest failed, buffer over flow, %d + %d > %d.", static_cast<int>(head.size()),
        static_cast<int>(xmlLen), kMaxRegister);
    std::free(xml);
    setError(in, kErrRegister);
    return false;
  }
  std::memcpy(in->work, head.data(), head.size());
  std::memcpy(in->work + head.size(), xml, xmlLen);
  std::free(xml);
  // The request names the user and its address; only its size is logged.
  log(2, "NK BuildRegisterRequest: %d bytes.", static_cast<int>(head.size() + xmlLen));
  expect(in, RegState::SendRequest, static_cast<int>(head.size() + xmlLen));
  return true;
}

void registerStep(Instance* in) {
  // Each sub-state either finishes its transfer and moves on within this step, or leaves
  // the transfer for a later step.
  for (;;) {
    // Checked on every turn, so an error or a redirect (status kConnect) ends the loop.
    if (in->error != 0 || in->status != kRegister) return;
    switch (in->regState) {
      case RegState::SendRequest:
        if (!sendWork(in)) return;
        log(2, "llNK_Run Register send regist ok.");
        expect(in, RegState::RecvFirst4, 4);
        break;
      case RegState::RecvFirst4:
        if (!recvWork(in)) return;
        // The first 4 bytes of the reply decide its kind: "HTTP" starts a redirect reply, and
        // anything else is the start of the 56-byte binary challenge.
        if (std::memcmp(in->work, "HTTP", 4) == 0) {
          log(2, "llNK_Run Register recv redirect ok.");
          expect(in, RegState::RecvRedirectHead, 0);
          in->work[0] = 0;
        } else {
          expect(in, RegState::RecvChallenge, 56, 4);  // the 4 bytes are the challenge's start
        }
        break;
      case RegState::RecvRedirectHead: {
        // Reads into work until "\r\n\r\n". Results 0 and 2 refresh lastRecv, 1 and 2 wait for a
        // later step, and 0 hands the head on.
        int r = YST_TCPRecvHeadNB(in->sock, reinterpret_cast<char*>(in->work), kWorkSize, &in->workOffset, "\r\n\r\n");
        if (r == 2 || r == 0) in->lastRecv = OBL_GetTickCount();
        if (r == 1 || r == 2) return;
        if (r == -1) {
          setError(in, kErrRecv);
          return;
        }
        if (r == -2) {  // no blank line within the buffer: the head names no usable length
          log(1, "llNK_Run parse http head failed, no content length.");
          setError(in, kErrNoContentLength);
          return;
        }
        onRedirectHead(in);
        // A Content-Length of 0 leaves nothing to read, so the content is parsed at once as empty
        // text.
        if (in->error == 0 && in->workLen == 0) onRedirectContent(in);
        break;
      }
      case RegState::RecvRedirectContent:
        if (!recvWork(in)) return;
        onRedirectContent(in);
        break;
      case RegState::RecvChallenge:
        if (!recvWork(in)) return;
        onChallenge(in);
        break;
      case RegState::SendAnswer:
        if (!sendWork(in)) return;
        log(2, "llNK_Run Register send hash ok.");
        expect(in, RegState::RecvResult, 4);
        break;
      case RegState::RecvResult: {
        if (!recvWork(in)) return;
        const int32_t r = static_cast<int32_t>(media::bytes::get_be32(in->work));
        if (r != 0) {
          log(1, "llNK_Run Register recv failed result: %d.", r);
          // The result is a big-endian int: 1..100 maps to -301..-400, and anything else non-zero
          // maps to -299.
          setError(in, mapped(r, -300, 100, -299));
          return;
        }
        log(2, "llNK_Run Register ok.");
        expect(in, RegState::RecvExtensionLen, 4);
        break;
      }
      case RegState::RecvExtensionLen: {
        if (!recvWork(in)) return;
        const uint32_t len = media::bytes::get_be32(in->work);
        if (len == 0) {
          log(2, "llNK_Run Register no extend param.");
          registered(in);
          return;
        }
        // The length is checked before anything is read, so an oversized block is refused without
        // being received.
        if (len > kMaxExtension) {
          log(1, "llNK_Run Register recv extend len overflow: %u.", len);
          setError(in, kErrExtensionLen);
          return;
        }
        expect(in, RegState::RecvExtension, static_cast<int>(len));
        break;
      }
      case RegState::RecvExtension:
        if (!recvWork(in)) return;
        // workLen still holds the announced extension length.
        onExtension(in, static_cast<uint32_t>(in->workLen));
        registered(in);
        return;
      default:
        // Idle, or any state not handled above, ends registration with kErrRegister.
        log(1, "llNK_Run Register unkown status: %d.", static_cast<int>(in->regState));
        setError(in, kErrRegister);
        return;
    }
  }
}

}  // namespace nk
