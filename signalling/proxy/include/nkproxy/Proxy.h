#pragma once
/*
 * Outbound proxy client: opens a TCP tunnel to a destination through an HTTP (CONNECT
 * with Basic authorization), SOCKS4/4a or SOCKS5 proxy, or through a port map or edge
 * gateway (no hand-shake: the proxy's address at the destination's port). Nothing blocks:
 * the owner calls Proxy_Probe on each of its steps until it gives 0, then takes the
 * socket with Proxy_GetSocket and frees the object.
 *
 * Internal to the flat libraries (hidden); the signalling client, the data channel and
 * the producer link it. Log lines go to the YSTLog of whoever links it; the password is
 * never logged.
 */
#include <stdint.h>

#include <memory>

struct Proxy;

enum ProxyType : int {
  PROXY_HTTP = 1,     // "HTTP"
  PROXY_SOCKS4 = 2,   // "SOCKET4" (4a for names)
  PROXY_SOCKS5 = 3,   // "SOCKET5"
  PROXY_PORTMAP = 4,  // "PORTMAP"
  PROXY_EDGEGW = 5,   // "EDGEGW"
};

enum ProxyState : int {
  PROXY_STATE_CONNECT_PROBE = 1,
  // 2 to 7: hand-shake steps of the type
  PROXY_STATE_READY = 8,
  PROXY_STATE_REFUSED = 9,
  PROXY_STATE_RESOLVE = 10,
};

/*
 * dest and proxy are "host:port". False for a missing or over-long argument (dest and
 * proxy under 256 characters, user and password under 64), an unknown type, a
 * destination without port, a destination host holding CR or LF, or no memory.
 */
bool Proxy_Create(Proxy** out, const char* type, const char* dest, const char* proxy, const char* user,
                  const char* password);
// One step: 0 tunnel ready; 1 not yet; -1 failed or refused; 2 no progress for 60 s.
int Proxy_Probe(Proxy* p);
// The connected socket once Proxy_Probe gave 0 (the object no longer closes it); -1 for null.
int Proxy_GetSocket(Proxy* p);
// Closes the socket unless the tunnel was handed over.
void Proxy_Free(Proxy* p);
// Owns a proxy object: Proxy_Free when it goes.
struct ProxyFree {
  void operator()(Proxy* p) const { Proxy_Free(p); }
};
using ProxyPtr = std::unique_ptr<Proxy, ProxyFree>;
int Proxy_GetState(const Proxy* p);
