// The token requests (fixed texts with escaped ids) and the reading of their answers.
#pragma once

#include <cstdint>
#include <string>

namespace wbta {

// A request of at most this many characters; a longer one is refused, never cut.
inline constexpr std::size_t kMaxRequest = 511;

struct RequestArgs {
  int priority = 0;
  const char* epid = "";    // the handle's own
  const char* device = "";  // the device's EPID (device form) or id (platform form)
  const char* res_type = "";
  int idx = 0;
  int stream = -1;  // -1 leaves Stream out
  const char* opt_id = "";
  const char* param = "";  // a raw fragment or text, placed as it is
};

// The device form (to destination 201) and the platform form (to destination 5, the device's
// resource in OSets). false when the text would be longer than kMaxRequest.
bool device_request(const RequestArgs& a, std::string& out);
bool platform_request(const RequestArgs& a, std::string& out);

enum class Form { Device, Platform };

struct Token {
  std::string address, token, token2;
  std::uint16_t port = 0;
  bool pair = false;
};

// Reads an answer: 0 with the token; -3 with *error (the refusing number, or 0) otherwise.
// Failure lines name `caller`.
int read_answer(const char* text, Form form, Token& out, int* error, const char* caller);

}  // namespace wbta
