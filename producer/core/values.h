#pragma once
// Reading numbers and texts that come from the network or from the application's store.
#include <string>

namespace zrp {

// A whole decimal number (an optional '-' and digits, nothing else) within [min, max].
bool strictInt(const char* text, long min, long max, long* out);
// A text that may stand in a one-line value: no CR or LF.
bool oneLine(const char* text);
// The leading decimal number of a stored value, like atoi (0 when there is none); the
// application's own values are taken as they come.
int leadingInt(const std::string& text);

}  // namespace zrp
