// Outbound proxy hand-shakes as a non-blocking state machine, one step per Proxy_Probe.
#include "nkproxy/Proxy.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "crypto/Base64.h"
#include "media/bytes.h"
#include "obl/obl.h"
#include "yst/dns.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {

// Proxy_Probe gives 2 once no connect, send or receive has marked progress for longer than this.
constexpr uint32_t kNoProgressMs = 60000;
constexpr size_t kMaxHostPort = 255;  // "host:port" texts
// Longest user name or password; it also sizes the Base64 buffer in prepare_http.
constexpr size_t kMaxCredential = 63;
// Each prepared hand-shake message fits here. The HTTP request is checked against this size, and
// SOCKS messages stay small because host and credentials are bounded.
constexpr int kSendSize = 1024;
// Room for the HTTP reply head; a longer head is refused.
constexpr int kRecvSize = 10240;

// Hand-shake steps (states 2 to 7); their meaning depends on the type.
enum Step : int {
  // Only SOCKS5 uses steps 2 to 5; HTTP and SOCKS4 go from the connect straight to 6 and 7.
  kS5SendGreeting = 2,
  kS5RecvMethod = 3,
  kS5SendAuth = 4,
  kS5RecvAuth = 5,
  kSendRequest = 6,  // HTTP CONNECT, SOCKS4 request, SOCKS5 connect request
  kRecvReply = 7,
};

}  // namespace

// One proxy attempt, starting at RESOLVE. Its buffers and counters persist across probes, so
// partial sends and receives resume where they stopped.
struct Proxy {
  int state = PROXY_STATE_RESOLVE;
  int sock = -1;        // closed by Proxy_Free while we own it
  int tunnelSock = -1;  // handed to the owner once ready
  int type = 0;
  std::string destHost;
  uint16_t destPort = 0;
  uint32_t destIp = 0;  // network order when destHost is a dotted address, else 0
  std::string proxyHost;
  uint16_t proxyPort = 0;
  std::string user;
  std::string password;
  uint8_t send[kSendSize] = {};
  int sendLen = 0;
  int sendOffset = 0;
  uint8_t recv[kRecvSize] = {};
  int recvCount = 0;
  // recvCount counts the bytes received so far toward recvTarget.
  int recvTarget = 0;
  // The last time any step moved; Proxy_Probe measures idleness from it.
  uint32_t progressTick = 0;
};

namespace {

int type_from_name(const char* t) {
  if (std::strcmp(t, "HTTP") == 0) return PROXY_HTTP;
  if (std::strcmp(t, "SOCKET4") == 0) return PROXY_SOCKS4;
  if (std::strcmp(t, "SOCKET5") == 0) return PROXY_SOCKS5;
  if (std::strcmp(t, "PORTMAP") == 0) return PROXY_PORTMAP;
  if (std::strcmp(t, "EDGEGW") == 0) return PROXY_EDGEGW;
  return 0;
}

// "host:port" split at the last colon; false when there is no colon or the port is not
// a decimal number of 1 to 65535.
bool split_host_port(const char* text, std::string* host, uint16_t* port) {
  // Splitting at the last colon leaves any earlier colons in the host.
  const char* colon = std::strrchr(text, ':');
  if (!colon) return false;
  const char* digits = colon + 1;
  // More than five digits are refused before converting, so v never exceeds 99999.
  if (!*digits || std::strlen(digits) > 5) return false;
  unsigned long v = 0;
  for (const char* d = digits; *d; ++d) {
    if (*d < '0' || *d > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*d - '0');
  }
  // Port 0 and 65536 to 99999 are refused: "h:0" fails, while "h:8080" gives 8080.
  if (v == 0 || v > 65535) return false;
  host->assign(text, static_cast<size_t>(colon - text));
  *port = static_cast<uint16_t>(v);
  return true;
}

bool is_dotted(const std::string& host, uint32_t* addr) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *addr = OBL_AddrToU32(host.c_str());
  return true;
}

void mark_progress(Proxy* p) { p->progressTick = OBL_GetTickCount(); }

// Non-blocking send of the prepared message: 0 done, 1 wait, -1 failed.
int pump_send(Proxy* p, const char* what) {
  int r = YST_TCPSendDataNB(p->sock, p->send, &p->sendOffset, p->sendLen);
  // Results 0 and 2 both count as progress; only 0 completes, and only -1 fails.
  if (r == 0 || r == 2) mark_progress(p);
  if (r == -1) {
    xprintf("Proxy %s YST_TCPSendDataNB failed: %d.\r\n", what, r);
    return -1;
  }
  return r == 0 ? 0 : 1;
}

// Non-blocking receive up to recvTarget bytes: 0 all there, 1 wait, -1 failed.
int pump_recv(Proxy* p, const char* what) {
  int r = YST_TCPRecvDataNB(p->sock, p->recv, &p->recvCount, p->recvTarget);
  if (r == 2) mark_progress(p);
  if (r == 0) {
    mark_progress(p);
    // The helper resets its progress on completion; keep the count of what is there.
    p->recvCount = p->recvTarget;
  }
  if (r == -1) {
    xprintf("Proxy %s YST_TCPRecvDataNB failed: %d.\r\n", what, r);
    return -1;
  }
  return r == 0 ? 0 : 1;
}

void start_recv(Proxy* p, int target) {
  p->recvCount = 0;
  p->recvTarget = target;
}

void set_send(Proxy* p, int length) {
  p->sendLen = length;
  p->sendOffset = 0;
}

int refuse(Proxy* p, const char* what) {
  xprintf("Proxy %s refused.\r\n", what);
  p->state = PROXY_STATE_REFUSED;
  return -1;
}

// The socket moves to tunnelSock, so Proxy_Free no longer closes it and Proxy_GetSocket hands it
// out.
int ready(Proxy* p) {
  p->state = PROXY_STATE_READY;
  p->tunnelSock = p->sock;
  p->sock = -1;
  std::memset(p->send, 0, sizeof p->send);  // may hold credentials
  xprintf("Proxy tunnel ready: %d.\r\n", p->tunnelSock);
  return 0;
}

// ---- HTTP: CONNECT with Basic authorization ----

bool prepare_http(Proxy* p) {
  // An authorization line is sent even when user and password are both empty.
  const std::string cred = p->user + ":" + p->password;
  // Sized for the longest "user:password", 127 bytes, in Base64 plus a NUL: 4 * 43 + 1 = 173.
  char b64[4 * ((kMaxCredential * 2 + 1 + 2) / 3) + 1];
  Base64Encode(b64, reinterpret_cast<const unsigned char*>(cred.data()), static_cast<int>(cred.size()));
  int n = std::snprintf(reinterpret_cast<char*>(p->send), sizeof p->send,
                        "CONNECT %s:%d HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
                        "Proxy-Authorization: Basic %s\r\nPragma: no-cache\r\n\r\n",
                        p->destHost.c_str(), p->destPort, b64);
  // The encoded credentials are wiped once they are in the request.
  std::memset(b64, 0, sizeof b64);
  // A request that would not fit the send buffer is not sent, and Proxy_Probe then gives -1.
  if (n < 0 || n >= static_cast<int>(sizeof p->send)) return false;
  set_send(p, n);
  return true;
}

// A status line "HTTP/1.x 200 ..." grants the tunnel; anything else refuses it.
bool http_granted(const char* head) {
  // "HTTP/1.1 200 Connection established\r\n" grants the tunnel; "HTTP/1.0 407 ..." and "HTTP/1.1
  // 2000" refuse it.
  if (std::strncmp(head, "HTTP/1.", 7) != 0) return false;
  const char* sp = std::strchr(head, ' ');
  if (!sp) return false;
  while (*sp == ' ') ++sp;
  return std::strncmp(sp, "200", 3) == 0 && (sp[3] == ' ' || sp[3] == '\r');
}

int step_http(Proxy* p) {
  if (p->state == kSendRequest) {
    int r = pump_send(p, "ProbeHttp");
    if (r != 0) return r;
    // recv is reset so the head is gathered from byte 0.
    p->recvCount = 0;
    p->recv[0] = 0;
    p->state = kRecvReply;
  }
  // Read the reply head byte by byte up to its blank line, so that no tunnelled byte
  // behind it is consumed.
  int before = p->recvCount;
  int r = YST_TCPRecvHeadNB(p->sock, reinterpret_cast<char*>(p->recv), kRecvSize, &p->recvCount, "\r\n\r\n");
  // Any new byte counts as progress, even when the call reports waiting.
  if (r == 0 || r == 2 || p->recvCount != before) mark_progress(p);
  if (r == 1 || r == 2) return 1;
  if (r == -2) return refuse(p, "ProbeHttp reply head overflow,");
  if (r == -1) {
    xprintf("Proxy ProbeHttp YST_TCPRecvHeadNB failed: %d.\r\n", r);
    return -1;
  }
  if (!http_granted(reinterpret_cast<char*>(p->recv))) return refuse(p, "ProbeHttp");
  return ready(p);
}

// ---- SOCKS4 and 4a ----

bool prepare_socks4(Proxy* p) {
  uint8_t* b = p->send;
  int n = 0;
  b[n++] = 4;  // version
  b[n++] = 1;  // connect
  media::bytes::put_be16(b + n, p->destPort);
  n += 2;
  if (p->destIp) {
    std::memcpy(b + n, &p->destIp, 4);  // already network order
  } else {
    const uint8_t socks4a[4] = {0, 0, 0, 1};  // "the name follows"
    std::memcpy(b + n, socks4a, 4);
  }
  n += 4;
  // The user ID goes with its NUL terminator, as SOCKS4 requires.
  std::memcpy(b + n, p->user.c_str(), p->user.size() + 1);
  n += static_cast<int>(p->user.size()) + 1;
  if (!p->destIp) {
    std::memcpy(b + n, p->destHost.c_str(), p->destHost.size() + 1);
    n += static_cast<int>(p->destHost.size()) + 1;
  }
  set_send(p, n);
  return true;
}

int step_socks4(Proxy* p) {
  if (p->state == kSendRequest) {
    int r = pump_send(p, "ProbeSocket4");
    if (r != 0) return r;
    start_recv(p, 8);
    p->state = kRecvReply;
  }
  // The reply is always 8 bytes: version 0, code, port, address.
  int r = pump_recv(p, "ProbeSocket4");
  if (r != 0) return r;
  // Code 0x5A grants the request; any other code refuses it.
  if (p->recv[1] != 0x5A) {
    xprintf("Proxy ProbeSocket4 YST_TCPRecvDataNB failed: %d.\r\n", p->recv[1]);
    return refuse(p, "ProbeSocket4");
  }
  return ready(p);
}

// ---- SOCKS5 (RFC 1928, user name and password RFC 1929) ----

void prepare_socks5_connect(Proxy* p) {
  uint8_t* b = p->send;
  int n = 0;
  b[n++] = 5;  // version
  b[n++] = 1;  // connect
  b[n++] = 0;  // reserved
  if (p->destIp) {
    b[n++] = 1;  // IPv4
    std::memcpy(b + n, &p->destIp, 4);
    n += 4;
  } else {
    b[n++] = 3;  // domain name
    // The name's length takes one byte, and destHost is under 256 characters, so it fits.
    b[n++] = static_cast<uint8_t>(p->destHost.size());
    std::memcpy(b + n, p->destHost.data(), p->destHost.size());
    n += static_cast<int>(p->destHost.size());
  }
  media::bytes::put_be16(b + n, p->destPort);
  n += 2;
  set_send(p, n);
}

void prepare_socks5_auth(Proxy* p) {
  uint8_t* b = p->send;
  int n = 0;
  b[n++] = 1;  // sub-negotiation version
  // Each length fits one byte, since user and password are at most 63 characters.
  b[n++] = static_cast<uint8_t>(p->user.size());
  std::memcpy(b + n, p->user.data(), p->user.size());
  n += static_cast<int>(p->user.size());
  b[n++] = static_cast<uint8_t>(p->password.size());
  std::memcpy(b + n, p->password.data(), p->password.size());
  n += static_cast<int>(p->password.size());
  set_send(p, n);
}

int step_socks5(Proxy* p) {
  // Steps run back to back until one must wait, fails or completes, so one probe can cover several
  // steps.
  for (;;) {
    int r;
    switch (p->state) {
      case kS5SendGreeting:
        if ((r = pump_send(p, "ProbeSocket5 greeting")) != 0) return r;
        start_recv(p, 2);
        p->state = kS5RecvMethod;
        break;
      case kS5RecvMethod:
        if ((r = pump_recv(p, "ProbeSocket5 2")) != 0) return r;
        // Method 2 (user name and password) is taken only when a user was given, the only case in
        // which the greeting offered it.
        if (p->recv[0] == 5 && p->recv[1] == 2 && !p->user.empty()) {
          prepare_socks5_auth(p);
          p->state = kS5SendAuth;
        } else if (p->recv[0] == 5 && p->recv[1] == 0) {
          prepare_socks5_connect(p);
          p->state = kSendRequest;
        } else {
          xprintf("Proxy ProbeSocket5 method %02X %02X.\r\n", p->recv[0], p->recv[1]);
          return -1;
        }
        break;
      case kS5SendAuth:
        r = pump_send(p, "ProbeSocket5 auth");
        if (r != 0) return r;
        std::memset(p->send, 0, sizeof p->send);  // held the password
        start_recv(p, 2);
        p->state = kS5RecvAuth;
        break;
      case kS5RecvAuth:
        if ((r = pump_recv(p, "ProbeSocket5 4")) != 0) return r;
        // Any status other than 0 from the sub-negotiation is a failed log-in.
        if (p->recv[0] != 1 || p->recv[1] != 0) {
          xprintf("Proxy ProbeSocket5 auth %02X %02X.\r\n", p->recv[0], p->recv[1]);
          return -1;
        }
        prepare_socks5_connect(p);
        p->state = kSendRequest;
        break;
      case kSendRequest:
        if ((r = pump_send(p, "ProbeSocket5 connect")) != 0) return r;
        // Only four bytes are read at first; the address type in byte 3 decides how many follow.
        start_recv(p, 4);
        p->state = kRecvReply;
        break;
      case kRecvReply: {
        // VER REP RSV ATYP, then the bound address and port: read exactly the reply so
        // that the tunnel starts clean behind it.
        if ((r = pump_recv(p, "ProbeSocket5 6")) != 0) return r;
        if (p->recv[0] != 5 || p->recv[1] != 0) return refuse(p, "ProbeSocket5");
        int want;
        switch (p->recv[3]) {
          case 1:
            want = 4 + 4 + 2;
            break;
          case 4:
            want = 4 + 16 + 2;
            break;
          case 3:
            // A domain name's length sits in byte 4, so the target first rises to 5 to read it,
            // then to the full size: a 9-character name makes 4 + 1 + 9 + 2 = 16.
            want = p->recvTarget < 5 ? 5 : 4 + 1 + p->recv[4] + 2;
            break;
          default:
            xprintf("Proxy ProbeSocket5 address type %d.\r\n", p->recv[3]);
            return -1;
        }
        // A raised target sends the loop back to this case, whose receive resumes at recvCount.
        if (p->recvCount < want) {
          p->recvTarget = want;
          break;
        }
        return ready(p);
      }
      default:
        return -1;
    }
  }
}

// Port map and edge gateway never get here, because Proxy_Probe makes them ready once connected.
int run_step(Proxy* p) {
  switch (p->type) {
    case PROXY_HTTP:
      return step_http(p);
    case PROXY_SOCKS4:
      return step_socks4(p);
    case PROXY_SOCKS5:
      return step_socks5(p);
    default:
      return -1;
  }
}

}  // namespace

bool Proxy_Create(Proxy** out, const char* type, const char* dest, const char* proxy, const char* user,
                  const char* password) {
  if (!out) return false;
  *out = nullptr;
  // Every argument must be present; an empty user and password are allowed.
  if (!type || !dest || !proxy || !user || !password || std::strlen(dest) > kMaxHostPort ||
      std::strlen(proxy) > kMaxHostPort || std::strlen(user) > kMaxCredential ||
      std::strlen(password) > kMaxCredential) {
    xprintf("Proxy Create invalid argument.\r\n");
    return false;
  }
  const int t = type_from_name(type);
  if (!t) {
    xprintf("Proxy Create invalid type.\r\n");
    return false;
  }
  // A line break in the host would end the CONNECT line and let the text add headers.
  if (std::strpbrk(dest, "\r\n")) {
    xprintf("Proxy Create invalid dest host.\r\n");
    return false;
  }
  auto* p = new (std::nothrow) Proxy;
  if (!p) return false;
  // A destination needs a non-empty host and a port: ":80" and "host" both fail.
  if (!split_host_port(dest, &p->destHost, &p->destPort) || p->destHost.empty()) {
    xprintf("Proxy Create no dest port.\r\n");
    delete p;
    return false;
  }
  // Proxy "gw" is accepted without a port, and "gw:9000" keeps 9000, which Proxy_Probe does not
  // use for these types.
  if (t == PROXY_PORTMAP || t == PROXY_EDGEGW) {
    // Only the proxy's host is used; its port, if any, is ignored.
    std::string h = proxy;
    uint16_t port = 0;
    if (split_host_port(proxy, &h, &port)) p->proxyPort = port;
    p->proxyHost = h;
  } else if (!split_host_port(proxy, &p->proxyHost, &p->proxyPort)) {
    xprintf("Proxy Create invalid argument.\r\n");
    delete p;
    return false;
  }
  if (p->proxyHost.empty()) {
    xprintf("Proxy Create invalid argument.\r\n");
    delete p;
    return false;
  }
  // A host name leaves destIp at 0, so SOCKS requests carry the name instead.
  if (!is_dotted(p->destHost, &p->destIp)) p->destIp = 0;
  p->type = t;
  p->user = user;
  p->password = password;
  // The idle clock starts at creation, so DNS resolution counts toward the 60 s.
  p->progressTick = OBL_GetTickCount();
  xprintf("Proxy Create: type=%s dest=%s proxy=%s user=%s.\r\n", type, dest, proxy, user);
  *out = p;
  return true;
}

int Proxy_Probe(Proxy* p) {
  if (!p) return -1;
  if (p->state == PROXY_STATE_READY) return 0;
  if (p->state == PROXY_STATE_REFUSED) return -1;
  // Unsigned subtraction stays right across a wrap of the tick counter.
  const uint32_t idle = OBL_GetTickCount() - p->progressTick;
  // Once idle beyond 60 s, every later call gives 2 without changing state.
  if (idle > kNoProgressMs) {
    xprintf("Proxy Probe timeout: %u.\r\n", idle);
    return 2;
  }
  if (p->state == PROXY_STATE_RESOLVE) {
    const uint32_t addr = DNS_QueryIP(p->proxyHost.c_str());
    if (addr == 0 || addr == 0xFFFFFFFFu) return 1;  // the cache resolves it meanwhile
    // A port map or edge gateway listens on the destination's own port.
    const uint16_t port = (p->type == PROXY_PORTMAP || p->type == PROXY_EDGEGW) ? p->destPort : p->proxyPort;
    p->sock = OBL_TCPConnectNB(addr, port);
    if (p->sock < 0) {
      xprintf("Proxy OBL_TCPConnectNB failed.\r\n");
      return -1;
    }
    mark_progress(p);
    p->state = PROXY_STATE_CONNECT_PROBE;
  }
  // This runs in the same call as the resolve, so a connect that is already complete moves on
  // without waiting for the next probe.
  if (p->state == PROXY_STATE_CONNECT_PROBE) {
    int r = OBL_TCPConnectProbe(p->sock);
    if (r == 1) return 1;
    if (r < 0) {
      xprintf("Proxy OBL_TCPConnectProbe failed.\r\n");
      return -1;
    }
    mark_progress(p);
    // The first message is prepared here, once, and the state is set to the first step of the
    // type.
    switch (p->type) {
      case PROXY_HTTP:
        if (!prepare_http(p)) return -1;
        p->state = kSendRequest;
        break;
      case PROXY_SOCKS4:
        prepare_socks4(p);
        p->state = kSendRequest;
        break;
      case PROXY_SOCKS5: {
        // With a user the greeting offers methods 0 and 2; without one it offers only 0.
        const uint8_t withUser[4] = {5, 2, 0, 2};
        const uint8_t noUser[3] = {5, 1, 0};
        if (!p->user.empty()) {
          std::memcpy(p->send, withUser, sizeof withUser);
          set_send(p, sizeof withUser);
        } else {
          std::memcpy(p->send, noUser, sizeof noUser);
          set_send(p, sizeof noUser);
        }
        p->state = kS5SendGreeting;
        break;
      }
      default:
        return ready(p);  // port map and edge gateway: nothing to exchange
    }
  }
  // The first step also runs at once, so the first bytes go out in the probe that saw the connect
  // complete.
  return run_step(p);
}

int Proxy_GetSocket(Proxy* p) {
  if (!p) return -1;
  // This is -1 until the tunnel is ready.
  return p->tunnelSock;
}

int Proxy_GetState(const Proxy* p) { return p ? p->state : 0; }

void Proxy_Free(Proxy* p) {
  if (!p) return;
  if (p->sock >= 0) OBL_CloseSocket(p->sock);
  // The password and any prepared message are wiped before the memory is released.
  std::fill(p->password.begin(), p->password.end(), '\0');
  std::memset(p->send, 0, sizeof p->send);
  delete p;
}
