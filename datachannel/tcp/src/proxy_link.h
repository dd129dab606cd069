// The outbound proxy hand-shake of a channel that connects through a proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wbtchannel/tcp_channel.h"

namespace wbt {

class ProxyLink {
 public:
  // Null when the proxy client refuses the settings (logged there).
  static std::unique_ptr<ProxyLink> make(const std::string& address, std::uint16_t port, const ProxySettings& proxy);
  virtual ~ProxyLink() = default;
  // 0 tunnel ready, 1 not yet, negative failed.
  virtual int probe() = 0;
  // The tunnelled socket, once probe gave 0; the link no longer owns it.
  virtual int take_socket() = 0;
};

}  // namespace wbt
