// Message texts for the log, masked.
#include "masked.h"

#include <cstring>

#include "nksession/engine.h"

namespace zrp {

std::string maskedText(const char* msg, size_t len) {
  if (!msg) return {};
  return nk::maskSecrets(msg, strnlen(msg, len));
}

}  // namespace zrp
