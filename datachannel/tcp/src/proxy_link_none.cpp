// Built when no outbound proxy client is available: every proxy channel fails to connect.
#include "proxy_link.h"

namespace wbt {

std::unique_ptr<ProxyLink> ProxyLink::make(const std::string&, std::uint16_t, const ProxySettings&) { return nullptr; }

}  // namespace wbt
