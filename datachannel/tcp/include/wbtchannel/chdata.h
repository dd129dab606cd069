// The caller's ChData element, copied into a channel's opening document (the TCP token
// request and the UDP set-up request alike).
#pragma once

#include "mymxml/mymxml.h"

namespace wbt {

// Adds the caller's text under the element at `path` when its top element is named
// ChData; any other text is left out. keepalive_ms (may be null) receives the element's
// KeepAlive attribute in ms when it lies in 1 to 3599 s, else the default 5000.
// 0, or -4 when the document cannot take the element.
int attach_chdata(mymxmlDoc* doc, const char* path, const char* chdata, int* keepalive_ms);

}  // namespace wbt
