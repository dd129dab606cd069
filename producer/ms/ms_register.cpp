// Registration: connect, "POST /PAS", redirect or binary reply, proof, certify, parameters.
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/MyMD5.h"
#include "media/bytes.h"
#include "ms_session.h"
#include "obl/obl.h"
#include "yst/dns.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace zrp::ms {
namespace {

using media::bytes::get_be16;
using media::bytes::get_be32;

// Sets the next state and its transfer: workLen bytes in all, of which workOffset are already
// done. For example, expect(s, RecvPostBody, 64, 4) keeps the 4 bytes already read.
void expect(MS* s, State state, int length, int offset = 0) {
  s->state = state;
  s->workLen = length;
  s->workOffset = offset;
}

// Continues the current receive into `work`: 0 complete, 1 not yet, or -8.
int recv_work(MS* s) {
  // Results 0 and 2 both refresh lastRecv for the session time-out. Only 0 ends the transfer; any
  // other non-negative result means not yet.
  const int r = YST_TCPRecvDataNB(s->sock, s->work, &s->workOffset, s->workLen);
  if (r < 0) return kErrRecv;
  if (r == 0 || r == 2) s->lastRecv = OBL_GetTickCount();
  return r == 0 ? 0 : 1;
}

// Continues sending `len` bytes of `data`: 0 complete, 1 not yet, or -9.
int send_work(MS* s, const void* data, int len) {
  const int r = YST_TCPSendDataNB(s->sock, data, &s->workOffset, len);
  if (r < 0) return kErrSend;
  return r == 0 ? 0 : 1;
}

// -(150 + r) for a refusal r; r is bounded first so that neither this nor the layers
// above, which offset it again, can overflow.
int refusal(uint32_t r) {
  // kMax is 0x3FFFFFFF, so the lowest result is -150 - 1073741823. A refusal of 5 gives -155.
  constexpr uint32_t kMax = 0x3FFFFFFF;
  return -150 - static_cast<int>(r > kMax ? kMax : r);
}

// A whole decimal number without sign, spaces or trailing text.
bool strict_uint(const std::string& t, unsigned long max, unsigned long* out) {
  // An empty string or more than 10 characters is refused before parsing. "80" gives 80, while
  // "8a" and "+8" are refused.
  if (t.empty() || t.size() > 10) return false;
  unsigned long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

int connect_step(MS* s) {
  // A dotted address is used as it is; otherwise the host-name cache is asked. Returning 2 keeps
  // the state at Connect, so the next step asks again.
  uint32_t ip = OBL_AddrToU32(s->addr.c_str());
  if (ip == 0 || ip == INADDR_NONE) {
    ip = DNS_QueryIP(s->addr.c_str());
    if (ip == 0 || ip == INADDR_NONE) return 2;  // the cache answers on a later step
  }
  // The connect is non-blocking; probe_step learns when it completes.
  s->sock = OBL_TCPConnectNB(ip, s->port);
  if (s->sock < 0) {
    s->sock = -1;
    xprintf("MS Connect OBL_TCPConnectNB failed.\r\n");
    return fail(s, kErrConnect);
  }
  s->state = State::ConnectProbe;
  return 0;
}

int build_post(MS* s) {
  uint32_t localAddr = 0;
  uint16_t localPort = 0;
  // The local address and port change with every connection, as after a redirect, so IP and Port
  // are rewritten before each post.
  OBL_TCPGetLocalAddr(s->sock, &localAddr, &localPort);
  char ip[16];
  char port[8];
  OBL_U32ToAddr(localAddr, ip);
  std::snprintf(port, sizeof port, "%u", localPort);
  mymxmlSetAttributeValue(s->doc, "/Root", "IP", ip);
  mymxmlSetAttributeValue(s->doc, "/Root", "Port", port);
  char* text = mymxmlSaveAllocString(s->doc);
  if (!text) {
    xprintf("MS BuildPost mymxmlSaveAllocString failed.\r\n");
    return fail(s, kErrMemory);
  }
  const std::string doc(text);
  std::free(text);
  std::string head =
      "POST /PAS HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: Keep-Alive\r\n";
  if (!s->host.empty()) head += "Host: " + s->host + "\r\n";
  // The length counts the document plus the trailing NUL that is sent with it (see the push_back
  // below).
  head += "Content-Length: " + std::to_string(doc.size() + 1) + "\r\n\r\n";
  // The limit of 1023 (kMaxPost) covers the head and the document without the NUL.
  if (head.size() + doc.size() > static_cast<size_t>(kMaxPost)) {
    xprintf("BuildPost failed, %d + %d > %d\r\n", static_cast<int>(head.size()), static_cast<int>(doc.size()),
            kMaxPost);
    return fail(s, kErrTooLong);
  }
  s->post = head + doc;
  s->post.push_back('\0');
  // workLen includes the NUL, and workOffset starts at 0.
  expect(s, State::SendPost, static_cast<int>(s->post.size()));
  return 0;
}

int probe_step(MS* s) {
  // 1 means still connecting, -2 maps to unreachable, -4 to refused, and any other negative to a
  // connect failure. Once connected, the post is built in the same step.
  const int r = OBL_TCPConnectProbeWithErrNo(s->sock);
  if (r == 1) return 1;
  if (r < 0) {
    xprintf("MS ConnectProbe failed: %d.\r\n", r);
    return fail(s, r == -2 ? kErrNetUnreachable : r == -4 ? kErrRefused : kErrConnect);
  }
  return build_post(s);
}

// The text reply's head is complete: Content-Length must be there and fit the work buffer.
int on_text_head(MS* s) {
  const char* head = reinterpret_cast<const char*>(s->work);
  const char* cl = std::strstr(head, "Content-Length:");
  if (!cl) {
    xprintf("MS RecvPostBody no Content-Length.\r\n");
    return fail(s, kErrBadReply);
  }
  cl += std::strlen("Content-Length:");
  while (*cl == ' ' || *cl == '\t') ++cl;
  std::string digits;
  while (*cl >= '0' && *cl <= '9' && digits.size() <= 10) digits.push_back(*cl++);
  unsigned long n = 0;
  if (!strict_uint(digits, kWorkSize - 1, &n)) {
    xprintf("MS RecvPostBody invalid Content-Length.\r\n");
    return fail(s, kErrTooLong);
  }
  // The content is read from offset 0, overwriting the head.
  expect(s, State::RecvPostContent, static_cast<int>(n));
  return 0;
}

// Session keys and the proof from the server's nonce.
int on_binary_reply(MS* s) {
  // The 64-byte reply holds the version (2) at byte 0, a big-endian result at bytes 4 to 7 and a
  // 32-byte nonce at bytes 32 to 63.
  if (s->work[0] != 2) {
    xprintf("MS RecvPostBody invalid version: %d.\r\n", s->work[0]);
    return fail(s, kErrReplyVersion);
  }
  const uint32_t result = get_be32(s->work + 4);
  if (result != 0) {
    xprintf("MS RecvPostBody faild: %d.\r\n", refusal(result));
    return fail(s, refusal(result));
  }
  const uint8_t* nonce = s->work + 32;
  uint8_t a[16], b[16], k[16];
  MyMD5_CTX md5;
  MyMD5_Init(&md5);  // A = MD5(producer password || nonce)
  MyMD5_Update(&md5, s->producerPsw, sizeof s->producerPsw);
  MyMD5_Update(&md5, nonce, 32);
  MyMD5_Final(&md5, a);
  MyMD5_Init(&md5);  // B = MD5(password hash || nonce)
  MyMD5_Update(&md5, s->pswHash, sizeof s->pswHash);
  MyMD5_Update(&md5, nonce, 32);
  MyMD5_Final(&md5, b);
  MyMD5_Init(&md5);  // K = MD5(password hash || B)
  MyMD5_Update(&md5, s->pswHash, sizeof s->pswHash);
  MyMD5_Update(&md5, b, sizeof b);
  MyMD5_Final(&md5, k);
  // K is wiped from the stack whether or not the cipher could be set up.
  const bool ok = llNKCipher_Init(&s->cipher, k);
  std::memset(k, 0, sizeof k);
  if (!ok) {
    xprintf("MS RecvPostBody MyAES_Init failed.\r\n");
    return fail(s, kErrMemory);
  }
  s->keysReady = true;
  // The proof is 48 bytes: A, then B, then 16 zero bytes.
  std::memcpy(s->hashBlock, a, 16);
  std::memcpy(s->hashBlock + 16, b, 16);
  std::memset(s->hashBlock + 32, 0, 16);
  expect(s, State::SendHash, sizeof s->hashBlock);
  // Returns 1, so registerStep ends here; the proof is sent on a later step.
  return 1;
}

// The redirect document: Error "0" and Server Addr "host:port".
int on_redirect(MS* s) {
  // workLen is at most 1023, so the terminator stays inside the 1025-byte buffer.
  s->work[s->workLen] = 0;
  mymxmlDoc* doc = mymxmlLoadString(reinterpret_cast<const char*>(s->work));
  if (!doc) {
    xprintf("MS RecvPostContent invalid content.\r\n");
    return fail(s, kErrBadReply);
  }
  // Both values are copied into strings before the document is deleted, since the returned
  // pointers belong to it.
  const std::string error = mymxmlGetAttributeValue(doc, "/Redirect", "Error", "");
  const char* addrText = mymxmlGetAttributeValue(doc, "/Redirect/Server", "Addr", nullptr);
  const std::string addr = addrText ? addrText : "";
  mymxmlDelete(doc);
  if (error != "0") {
    xprintf("RecvPostContent failed, recv error:%s\r\n", error.c_str());
    return fail(s, kErrRedirectError);
  }
  const size_t colon = addr.rfind(':');
  unsigned long port = 0;
  if (colon == std::string::npos || !strict_uint(addr.substr(colon + 1), 65535, &port) || port == 0 ||
      (!s->fixAddr && (colon == 0 || colon > kMaxAddr || addr.find_first_of("\r\n") != std::string::npos))) {
    xprintf("MS RecvPostContent invalid content.\r\n");
    return fail(s, kErrBadReply);
  }
  // The count is never reset, so the ninth redirect of the session fails.
  if (++s->redirects > kMaxRedirects) {
    xprintf("MS RecvPostContent too many redirects: %d.\r\n", s->redirects);
    return fail(s, kErrBadReply);
  }
  if (!s->fixAddr) s->addr = addr.substr(0, colon);
  s->port = static_cast<uint16_t>(port);
  xprintf("MS RecvPostContent redirect to %s:%u.\r\n", s->addr.c_str(), s->port);
  // The next step connects again from Connect to the new address; the 1 ends this step.
  closeSocket(s);
  s->state = State::Connect;
  return 1;
}

void on_params(MS* s) {
  const uint8_t* p = s->work;
  const int n = s->workLen;
  // A keepalive or time-out of 0 s would stop keepalives or fail the session at once:
  // the defaults stay then.
  if (n >= 2 && get_be16(p) != 0) s->keepaliveMs = get_be16(p) * 1000u;
  if (n >= 4 && get_be16(p + 2) != 0) s->timeoutMs = get_be16(p + 2) * 1000u;
  if (n >= 6) s->compress = p[5];
  xprintf("MS Register ok.\r\n");
  xprintf("\tkeepalive interval: %ums, session timeout: %ums, compress: %d.\r\n", s->keepaliveMs, s->timeoutMs,
          s->compress);
  // The command phase keeps the address and port of the connection that registered.
  OBL_TCPGetLocalAddr(s->sock, &s->localAddr, &s->localPort);
  s->lastKeepalive = OBL_GetTickCount();
  // The command phase starts by reading a packet header from offset 0.
  s->expectHeader = true;
  s->workOffset = 0;
  s->state = State::Command;
}

}  // namespace

// Loops while a state finishes without waiting. It returns 1 while waiting on the socket, 2 while
// a host name is unresolved, 0 when in Command, or a negative error from fail.
int registerStep(MS* s) {
  for (;;) {
    int r = 0;
    switch (s->state) {
      case State::Connect:
        r = connect_step(s);
        if (r != 0) return r;
        break;
      case State::ConnectProbe:
        r = probe_step(s);
        if (r != 0) return r;
        break;
      case State::SendPost:
        r = send_work(s, s->post.data(), s->workLen);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        expect(s, State::RecvPostHead, 4);
        break;
      case State::RecvPostHead:
        r = recv_work(s);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        // The 4 bytes read are NUL-terminated and then compared with "HTTP" to choose between a
        // text reply and a binary reply.
        s->work[4] = 0;
        s->textReply = std::memcmp(s->work, "HTTP", 4) == 0;
        // The 4 bytes read stay at the start of the buffer in both forms.
        expect(s, State::RecvPostBody, s->textReply ? 0 : 64, 4);
        break;
      case State::RecvPostBody:
        if (s->textReply) {
          // Reads into the whole work buffer, continuing after the 4 bytes, until a blank line. -2
          // means the head did not fit.
          r = YST_TCPRecvHeadNB(s->sock, reinterpret_cast<char*>(s->work), sizeof s->work, &s->workOffset, "\r\n\r\n");
          if (r == -2) {
            xprintf("MS RecvPostBody head too long.\r\n");
            return fail(s, kErrTooLong);
          }
          if (r < 0) return fail(s, kErrRecv);
          // 1 and 2 both mean wait; 2 means some bytes arrived, so lastRecv is refreshed.
          if (r == 1 || r == 2) {
            if (r == 2) s->lastRecv = OBL_GetTickCount();
            return 1;
          }
          s->lastRecv = OBL_GetTickCount();
          r = on_text_head(s);
          if (r != 0) return r;
        } else {
          r = recv_work(s);
          if (r < 0) return fail(s, r);
          if (r == 1) return 1;
          return on_binary_reply(s);
        }
        break;
      case State::RecvPostContent:
        r = recv_work(s);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        return on_redirect(s);
      case State::SendHash:
        r = send_work(s, s->hashBlock, sizeof s->hashBlock);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        expect(s, State::RecvCertify, 4);
        break;
      case State::RecvCertify: {
        r = recv_work(s);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        // A big-endian certify code of 0 accepts the proof; any other value is a refusal, for
        // example 3 gives -153.
        const uint32_t c = get_be32(s->work);
        if (c != 0) {
          xprintf("MS RecvCertify failed: %d.\r\n", refusal(c));
          return fail(s, refusal(c));
        }
        expect(s, State::RecvParamLen, 4);
        break;
      }
      case State::RecvParamLen: {
        r = recv_work(s);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        const uint32_t n = get_be32(s->work);
        // The same 1023 bound as the text reply keeps the parameters inside work.
        if (n > static_cast<uint32_t>(kWorkSize - 1)) {
          xprintf("MS RecvParamLen too long: %u.\r\n", n);
          return fail(s, kErrParamLen);
        }
        expect(s, State::RecvParams, static_cast<int>(n));
        break;
      }
      case State::RecvParams:
        r = recv_work(s);
        if (r < 0) return fail(s, r);
        if (r == 1) return 1;
        on_params(s);
        // Returns 0 with the state at Command, so doRun goes on into the command phase in the same
        // step.
        return 0;
      case State::Command:
        return 0;
    }
  }
}

}  // namespace zrp::ms
