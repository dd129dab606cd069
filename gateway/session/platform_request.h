// One platform request of the gateway, queued on a session and answered once.
#pragma once

#include <cstdint>
#include <string>

namespace gw {

struct PlatformRequest {
  std::uint8_t dst_type = 0;   // destination type (201 a device, 14 the storage service, ...)
  std::string dst_id;          // destination id
  std::uint32_t trans_id = 0;  // transaction id, set when the request is sent
  std::string request;         // request text
  std::string response;        // response text, set when answered
};

}  // namespace gw
