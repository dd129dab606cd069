// One step of the session: time-out, keepalive, then the work of the current status.
#include <sys/socket.h>

#include <cstring>

#include "nkproxy/Proxy.h"
#include "nksession/engine.h"
#include "obl/obl.h"
#include "yst/dns.h"

namespace nk {
namespace {

void set_buffers(int sock) {
  int size = 65536;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool dotted(const char* text, uint32_t* addr) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return false;
  *addr = OBL_AddrToU32(text);
  return true;
}

void connectDirect(Instance* in) {
  uint32_t addr = 0;
  if (!dotted(in->casAddr.c_str(), &addr)) {
    addr = DNS_QueryIP(in->casAddr.c_str());
    if (addr == 0 || addr == 0xFFFFFFFFu) {
      in->dnsStatus = 1;  // the cache resolves it meanwhile; ask again next step
      return;
    }
  }
  in->dnsStatus = 0;
  char ip[16];
  log(2, "llNK_Run Connect: ip=%s port=%d.", OBL_U32ToAddr(addr, ip), in->casPort);
  in->sock = OBL_TCPConnectNB(addr, in->casPort);
  if (in->sock < 0) {
    log(1, "llNK_doRun connect failed.");
    setError(in, kErrConnect);
    return;
  }
  set_buffers(in->sock);
  log(2, "llNK_doRun connect ok.");
  in->lastRecv = OBL_GetTickCount();
  in->status = kConnectProbe;
}

void connectByProxy(Instance* in) {
  log(2, "llNK_Run ConnectByProxy: dest=%s:%d.", in->casAddr.c_str(), in->casPort);
  const std::string dest = in->casAddr + ":" + std::to_string(in->casPort);
  const std::string via = in->proxyAddr + ":" + std::to_string(in->proxyPort);
  Proxy* made = nullptr;
  if (!Proxy_Create(&made, in->proxyType.c_str(), dest.c_str(), via.c_str(), in->proxyUser.c_str(),
                    in->proxyPassword.c_str())) {
    log(1, "llNK_doRun connect failed.");
    setError(in, kErrConnect);
    return;
  }
  in->proxy.reset(made);
  log(2, "llNK_doRun connect ok.");
  in->lastRecv = OBL_GetTickCount();
  in->status = kConnectProbe;
}

void connectProbe(Instance* in) {
  if (in->byProxy) {
    int r = Proxy_Probe(in->proxy.get());
    if (r == 1) return;
    if (r != 0) {
      log(1, "llNK_doRun connect probe failed.");
      setError(in, kErrConnect);
      return;
    }
  } else {
    int r = OBL_TCPConnectProbeWithErrNo(in->sock);
    if (r == 1) return;
    if (r < 0) {
      log(1, "llNK_doRun connect probe failed.");
      setError(in, r == -2 ? kErrNetUnreachable : r == -4 ? kErrRefused : r == -3 ? kErrHostUnreachable : kErrConnect);
      return;
    }
  }
  log(2, "llNK_doRun connect probe ok.");
  const uint32_t now = OBL_GetTickCount();
  in->lastSend = in->lastRecv = now;
  // Through a proxy the tunnel is taken over only after the request is built, so the
  // request names no local address there.
  const bool built = buildRegisterRequest(in);
  if (in->byProxy) {
    in->sock = Proxy_GetSocket(in->proxy.get());
    in->proxy.reset();
  }
  if (!built) return;
  in->regState = RegState::SendRequest;
  in->status = kRegister;
}

}  // namespace

// The first error is the one the session failed with: a caller asks why the session ended,
// and what follows (a time-out above all) is only a consequence of it.
void setError(Instance* in, int error) {
  if (in->error == 0) in->error = error;
}

void armHeaderRead(Instance* in) {
  in->recvHeader = true;
  in->recvOffset = 0;
}

int doRun(Instance* in) {
  const uint32_t now = OBL_GetTickCount();
  // A session that failed already keeps its error: the time-out is reported only when
  // nothing failed before it (and, once reported, not logged again on every later step).
  if (in->error == 0 && now - in->lastRecv > in->sessionTimeoutMs) {
    log(1, "llNK_doRun timeout: status=%d diff=%d.", in->status, static_cast<int>(now - in->lastRun));
    setError(in, kErrTimeout);
  }
  in->lastRun = now;
  if (in->error == 0) {
    if (in->status == kOnline && now - in->lastSend > in->keepaliveMs && MiniList_GetCount(&in->sendQueue) == 0 &&
        !in->sending) {
      // Like any send, one that finds no room waits: the next step tries again.
      const int hs = in->headerSize();
      bool refused = false;
      if (HeldPacketPtr k = makeHeld(in, packetBytes(hs, 0), &refused, [hs] { return llNKPacket_BuildKeepalive(hs); })) {
        MiniList_AddTail(&in->sendQueue, k.release());
        in->lastSend = now;
        log(2, "[%08X] llNK_doRun send keepalive.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)));
      }
    }
    switch (in->status) {
      case kConnect:
        if (in->byProxy)
          connectByProxy(in);
        else
          connectDirect(in);
        break;
      case kConnectProbe:
        connectProbe(in);
        break;
      case kRegister:
        registerStep(in);
        break;
      case kOnline:
        recvPump(in);
        if (in->error == 0) sendPump(in);
        break;
      default:
        log(1, "llNK_doRun unkown status: %d.", in->status);
        return -1;
    }
    // An error met in this step is reported at once once online.
    if (in->error != 0 && in->status == kOnline) return in->error;
    return 0;
  }
  if (in->status == kOnline) {
    log(1, "llNK_doRun errorno: %d.", in->error);
    return in->error;
  }
  return 0;
}

}  // namespace nk
