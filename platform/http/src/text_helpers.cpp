/*
 * Text helpers: a listen URL split into host and port, a status code's reason phrase from Beast's
 * table, and a content type chosen by file extension.
 */
#include "text_helpers.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace httpkit::detail {

namespace http = boost::beast::http;

std::optional<ListenAddress> parse_listen_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view host;
  std::string_view port;
  // A bracketed IPv6 host must be followed directly by ':' and a port, so "[::1]:8080" gives host
  // "::1" and port "8080".
  if (rest.front() == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end + 1] != ':') return std::nullopt;
    host = rest.substr(1, end - 1);
    port = rest.substr(end + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // At most five digits keeps the value below 100000, so it cannot overflow before the 65535
  // check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  ListenAddress out;
  out.host = iequals(host, "localhost") ? std::string("127.0.0.1") : std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::string_view reason_phrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  // Beast gives this text for codes it does not know.
  if (text == "<unknown-status>") return "Unknown";
  return {text.data(), text.size()};
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry table[] = {
      {"html", "text/html"},        {"htm", "text/html"},  {"css", "text/css"},   {"js", "application/javascript"},
      {"json", "application/json"}, {"png", "image/png"},  {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},     {"txt", "text/plain"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  for (const auto& e : table)
    if (iequals(ext, e.ext)) return e.type;
  return "application/octet-stream";
}

}  // namespace httpkit::detail
