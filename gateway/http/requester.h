// Who asks: the key under which the gateway keeps the shares of what a request makes it hold
// (core/shares.h). A browser marks what a page sends, and a page can forge neither mark: its
// Origin on cross-origin requests, on WebSocket upgrades and on most POSTs, and
// Sec-Fetch-Site on every request, including loads without CORS (an image, a script) that
// carry no Origin. A request with neither comes from a program on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpkit/httpkit.h"

namespace gw {

// The requester of a request with these header values (absent when the request has none):
// - an Origin: its text as the browser sent it, in lower case ("null" for every opaque
//   origin together: sandboxed frames, file: pages, redirected loads);
// - no Origin, Sec-Fetch-Site "same-origin": a page of the gateway's own origin, named as the
//   browser names it in an Origin ("http://" and the Host in lower case), so that its
//   requests with and without Origin share one key;
// - no Origin, Sec-Fetch-Site "none": the user's own navigation (typed, bookmarked): local;
// - no Origin, Sec-Fetch-Site "same-site": "same-site", the loads of every page of the
//   gateway's own site together;
// - no Origin, Sec-Fetch-Site "cross-site" or any other value: "cross-site", the loads of
//   every other page together;
// - neither: "" (a local program).
// Keys made from the marks never contain "://" but those made from an origin do, so no
// origin text stands for one of the groups (but "null", which is one).
std::string requester_key(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                          std::optional<std::string_view> host);

// The requester of `req`, from its Origin, Sec-Fetch-Site and Host headers.
std::string requester_of(const httpkit::Request& req);

}  // namespace gw
