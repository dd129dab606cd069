// The XML set-up exchange of the UDP channels: the UCReq datagram that asks for a session
// and the UCRsp answer that grants it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace wbtudp {

// The set-up request: element UCReq with Token, ChID when given and the caller's ChData
// element when given, saved without a declaration and followed by its NUL (both are sent).
// 0, or -4 when the document cannot be made.
int build_setup_request(const char* token, const char* chid, const char* chdata, std::string& out);

// An answer as it came; the channel decides what it means for it.
struct SetupAnswer {
  std::string token;         // Token ("" when missing)
  int error_code = -1;       // ErrorCode; missing or not a number counts as -1
  bool has_session = false;  // SessionID present and a decimal u32
  std::uint32_t session_id = 0;
  int alive_ms = 5000;        // AliveInterval in ms (missing, 0 or unreadable: 5 s)
  int timeout_ms = 30000;     // TimeOutInterval in ms (missing, 0 or unreadable: 30 s)
  bool has_dst_port = false;  // DstPort present and 1..65535
  std::uint16_t dst_port = 0;
};

// Reads a datagram that begins with the start tag "<UCRsp". The text is taken up to its
// first NUL or the datagram's end (a peer need not send the NUL). false when it is not an
// XML document whose top element is UCRsp.
bool parse_setup_answer(std::span<const std::uint8_t> datagram, SetupAnswer& out);

}  // namespace wbtudp
