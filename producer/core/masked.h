#pragma once
// Message texts for the log: values of secret attributes and elements (Token*,
// *Password*, Psw, Key) masked, through the flat libraries' one masking helper.
#include <cstddef>
#include <string>

namespace zrp {

// At most `len` bytes of msg (it may end earlier at a NUL), masked.
std::string maskedText(const char* msg, size_t len);

}  // namespace zrp
