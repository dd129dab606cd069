// One platform request of the gateway, queued on a session and answered once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace gw {

// Destination types of the gateway's platform requests.
enum PlatformDestination : std::uint8_t {
  kDstCas = 3,        // access server (client-mode queries)
  kDstScheduler = 5,  // media tokens and channels
  kDstCss = 14,       // storage service
  kDstEc = 24,        // enterprise service of device-mode logins
  kDstGs = 33,        // GPS service
  kDstDevice = 201,   // the device itself; the destination id is its PUID
};

struct PlatformRequest {
  std::uint8_t dst_type = 0;   // destination type (PlatformDestination)
  std::string dst_id;          // the device's PUID for kDstDevice, empty otherwise
  std::uint32_t trans_id = 0;  // transaction id, set when the request is sent
  std::string request;         // request text
  std::string response;        // response text, set when answered
};

// What a ComReq takes from the session that sends it.
struct RequestOrigin {
  int priority = 1;
  std::string epid;  // no EPID attribute is written when empty
};

// Attributes given by name; std::map keeps them in ascending byte order of the names,
// which is the order the platform commands write them in.
using NameValueMap = std::map<std::string, std::string>;

// Stores a text received from a library: the bytes up to the first NUL within `len`
// (a reported length may cover a terminator or padding).
void set_received_text(std::string& out, const char* data, std::size_t len);

}  // namespace gw
