// Who asks: the key under which the gateway keeps the shares of what a request makes it hold
// (core/shares.h). A browser marks what a page sends, and a page can forge neither mark: its
// Origin on cross-origin requests, on WebSocket upgrades and on most POSTs, and
// Sec-Fetch-Site on every request, including loads without CORS (an image, a script) that
// carry no Origin. Such a load names its page in its Referer unless the page keeps it back:
// a page may send its own origin there or none, never another's. A request with neither
// Origin nor Sec-Fetch-Site comes from a program on this machine.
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
// - no Origin, Sec-Fetch-Site "same-site", "cross-site" or any other value, and a Referer
//   of http or https: the Referer's origin ("scheme://host:port" in lower case, as the
//   page's Origin names it), so that a page's loads without CORS share its key;
// - no Origin, Sec-Fetch-Site "same-site", no such Referer: "same-site", the loads of every
//   page of the gateway's own site together;
// - no Origin, Sec-Fetch-Site "cross-site" or any other value, no such Referer:
//   "cross-site", the loads of every other page together;
// - neither Origin nor Sec-Fetch-Site: "" (a local program; a Referer counts for nothing
//   then, since a program may write any).
// Keys made from the marks never contain "://" but those made from an origin do, so no
// origin text stands for one of the groups (but "null", which is one).
std::string requester_key(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                          std::optional<std::string_view> host, std::optional<std::string_view> referer);

// The requester of `req`, from its Origin, Sec-Fetch-Site, Host and Referer headers.
std::string requester_of(const httpkit::Request& req);

}  // namespace gw
