#include "http/caller.h"

#include <optional>

#include "http/requester.h"

namespace gw {

Caller caller_of(const httpkit::Request& req) {
  Caller caller;
  // The Origin alone, named as the requester names it.
  caller.origin = requester_key(req.header("Origin"), std::nullopt, std::nullopt);
  caller.page = !caller.origin.empty() || req.header("Sec-Fetch-Site").has_value() || !requester_of(req).empty();
  return caller;
}

}  // namespace gw
