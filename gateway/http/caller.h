// Who sends a request, for the leave a page needs to use the microphone
// (api/microphone_origins.h).
#pragma once

#include "api/microphone_origins.h"
#include "httpkit/httpkit.h"

namespace gw {

// A page when the request carries any of a browser's marks (http/requester.h): an Origin, a
// Sec-Fetch-Site (even "none", the user's own navigation: no page the user chose to trust
// made it), or whatever else the requester is keyed by. Its origin is the Origin header's
// only: the other marks name a group of pages, not the one origin the request came from.
// None of them: a local program.
Caller caller_of(const httpkit::Request& req);

}  // namespace gw
