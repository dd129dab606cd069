// The proxy hand-shake through the outbound proxy client.
#include <string>
#include <utility>

#include "nkproxy/Proxy.h"
#include "proxy_link.h"

namespace wbt {
namespace {

class NkProxyLink final : public ProxyLink {
 public:
  explicit NkProxyLink(ProxyPtr p) : p_(std::move(p)) {}
  // Maps the client's result onto the ProxyLink contract: 0 and 1 pass through, and any other
  // value becomes -1.
  int probe() override {
    const int r = Proxy_Probe(p_.get());
    return r == 0 || r == 1 ? r : -1;
  }
  int take_socket() override { return Proxy_GetSocket(p_.get()); }

 private:
  ProxyPtr p_;
};

}  // namespace

// Destination and proxy are both given to the client as host:port text; for example, port 8000
// becomes a ":8000" suffix. When Proxy_Create fails, null is returned and p is not wrapped.
std::unique_ptr<ProxyLink> ProxyLink::make(const std::string& address, std::uint16_t port, const ProxySettings& proxy) {
  const std::string dest = address + ":" + std::to_string(port);
  const std::string via = proxy.address + ":" + std::to_string(proxy.port);
  Proxy* p = nullptr;
  if (!Proxy_Create(&p, proxy.type.c_str(), dest.c_str(), via.c_str(), proxy.user.c_str(), proxy.password.c_str()))
    return nullptr;
  return std::make_unique<NkProxyLink>(ProxyPtr(p));
}

}  // namespace wbt
