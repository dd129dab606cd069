/*
 * Works out a key naming who made a request, from its Origin, Sec-Fetch-Site, Host and Referer
 * headers. requester_of reads the headers and requester_key takes the first usable source: the
 * Origin, then the host for same-origin requests, then the Referer's origin, then a shared
 * "same-site" or "cross-site" key.
 */
#include "http/requester.h"

#include "text/compare.h"

namespace gw {

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The origin of an http or https URL ("scheme://host:port", as an Origin names it), or
// empty for anything else.
std::string url_origin(std::string_view url) {
  url = trimmed(url);
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!text::iequals(scheme, "http") && !text::iequals(scheme, "https")) return {};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A browser never sends credentials there; a URL with them names the host behind them.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return lower(scheme) + "://" + lower(authority);
}

}  // namespace

std::string requester_key(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                          std::optional<std::string_view> host, std::optional<std::string_view> referer) {
  // A non-blank Origin is trimmed and lowercased but not otherwise parsed.
  if (origin && !trimmed(*origin).empty()) return lower(trimmed(*origin));
  if (!fetch_site) return {};
  const std::string_view site = trimmed(*fetch_site);
  // No Sec-Fetch-Site header, or the value "none", gives an empty key.
  if (text::iequals(site, "none")) return {};
  if (text::iequals(site, "same-origin")) return "http://" + lower(trimmed(host.value_or("")));
  if (referer) {
    if (std::string page = url_origin(*referer); !page.empty()) return page;
  }
  // Requests with no usable Referer share one key for their kind.
  if (text::iequals(site, "same-site")) return "same-site";
  return "cross-site";
}

std::string requester_of(const httpkit::Request& req) {
  return requester_key(req.header("Origin"), req.header("Sec-Fetch-Site"), req.header("Host"), req.header("Referer"));
}

}  // namespace gw
