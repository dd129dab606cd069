// The fixed texts of the gateway's replies and the JSONP wrapping of reply bodies.
#pragma once

#include <string>
#include <string_view>

#include "vylog/vylog.h"  // VYLOG_PRINTF

namespace gw {

// Header block of every JSON, JSONP and error reply. The six lines pages have always
// received stay byte for byte (spelling included); a browser reads neither the singular
// "Allow-Method" nor a list without Content-Type, so its preflight of a JSON body would
// fail: a second Allow-Headers line (browsers join repeated lines) adds Content-Type, and
// the standard Allow-Methods line stands beside the old one.
inline constexpr char kHeaderBlock[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection:keep-alive\r\n"
    "Access-Control-Allow-Headers:X-Test-Cors\r\n"
    "Access-Control-Allow-Headers:Content-Type\r\n"
    "Access-Control-Max-Age:86400\r\n"
    "Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Methods:POST,GET,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Origin:*\r\n";
static_assert(sizeof kHeaderBlock - 1 == 224 + 43 + 58);

// Response head of an FLV stream: no length, the FLV bytes follow until the close.
inline constexpr char kFlvHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: video/x-flv\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: no-cache\r\n"
    "Access-Control-Allow-Headers:X-Test-Cors\r\n"
    "Access-Control-Max-Age:86400\r\n"
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\n"
    "Expires: -1\r\n"
    "\r\n";
static_assert(sizeof kFlvHead - 1 == 268);

inline constexpr char kPageNotFind[] = "page not find";      // status 404
inline constexpr char kObjectNotFind[] = "object not find";  // status 401

// '{"errcode": N,"msg": "err"}': a request refused before a handler runs.
std::string refused_body(int code);
// The same text in the caller's storage, for the router's answer that is sent at once.
struct RefusedText {
  char bytes[48];
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
RefusedText refused_text(int code);
// '{"errcode":"N","msg": "failed"}': a handler's platform request failed.
std::string late_error_body(int code);

// A JSONP callback must be a dotted JavaScript identifier of at most 128 characters;
// anything else could run as script in the page.
bool is_valid_jsonp_name(std::string_view name);
// The text as the body of a JavaScript single-quoted string literal.
std::string js_single_quote_escape(std::string_view text);
// name + "('" + escaped body + "')", or the body unchanged when the name is empty. The
// name must have passed is_valid_jsonp_name.
std::string jsonp_wrap(std::string_view name, std::string_view body);
// Formats into 1024 bytes (cut to 1023 characters), then jsonp_wrap.
std::string jsonp_printf(std::string_view name, const char* fmt, ...) VYLOG_PRINTF(2, 3);

}  // namespace gw
