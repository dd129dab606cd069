// Library state made by WBT_StartUp: the start count, the started flag, the shared UDP
// socket of the shared-socket channels, and the generation that tells channels made
// before the last WBT_CleanUp from current ones.
#pragma once

#include <cstdint>
#include <memory>

#include "wbtudp/shared_socket.h"

namespace wbt::lib {

inline constexpr const char* kVersion = "v2.2021.1.26";

int startup();
int cleanup();
bool started();
std::uint32_t generation();
// The shared socket of the UDP channels to relays; null while not started.
std::shared_ptr<wbtudp::SharedSocket> shared_socket();

}  // namespace wbt::lib
