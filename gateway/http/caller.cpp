#include "http/caller.h"

#include <optional>

#include "http/requester.h"
#include "text/compare.h"

namespace gw {

Caller caller_of(const httpkit::Request& req) {
  Caller caller;
  const auto origin = req.header("Origin");
  const auto site = req.header("Sec-Fetch-Site");
  // The Origin, named as the requester names it.
  caller.origin = requester_key(origin, std::nullopt, std::nullopt, std::nullopt);
  if (caller.origin.empty() && site && !text::iequals(*site, "same-origin")) {
    // A load without CORS (a JSONP script) names its page in its Referer, which its page may
    // leave out but never set to another's origin; a group's name ("cross-site") is no page.
    if (std::string page = requester_key(std::nullopt, site, std::nullopt, req.header("Referer"));
        page.find("://") != std::string::npos) {
      caller.origin = std::move(page);
    }
  }
  caller.page = !caller.origin.empty() || site.has_value() || !requester_of(req).empty();
  return caller;
}

}  // namespace gw
