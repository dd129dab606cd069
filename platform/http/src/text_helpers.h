// Small text helpers of the kit, kept apart so that they can be tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/compare.h"
#include "text/percent.h"

namespace httpkit::detail {

struct ListenAddress {
  std::string host;  // numeric IPv4/IPv6 address
  std::uint16_t port = 0;
};

// "http://ADDR:PORT" with ADDR an IPv4 literal, "[IPv6]" or "localhost" and PORT 0..65535.
std::optional<ListenAddress> parse_listen_url(std::string_view url);

// The standard reason phrase of an HTTP status ("OK", "Not Found", ...).
std::string_view reason_phrase(int status);

// "%XX" decoding of a URI path ('+' stays); nullopt when a '%' is not followed by two hex
// digits.
using ::text::percent_decode;

// Content-Type chosen by the file's extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

using ::text::iequals;

}  // namespace httpkit::detail
