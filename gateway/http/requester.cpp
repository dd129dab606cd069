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

}  // namespace

std::string requester_key(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                          std::optional<std::string_view> host) {
  if (origin && !trimmed(*origin).empty()) return lower(trimmed(*origin));
  if (!fetch_site) return {};
  const std::string_view site = trimmed(*fetch_site);
  if (text::iequals(site, "none")) return {};
  if (text::iequals(site, "same-origin")) return "http://" + lower(trimmed(host.value_or("")));
  if (text::iequals(site, "same-site")) return "same-site";
  return "cross-site";
}

std::string requester_of(const httpkit::Request& req) {
  return requester_key(req.header("Origin"), req.header("Sec-Fetch-Site"), req.header("Host"));
}

}  // namespace gw
