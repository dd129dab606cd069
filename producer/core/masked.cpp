// Message texts for the log, masked.
#include "masked.h"

#include <cstring>

#include "nksession/engine.h"
#include "text/secrets.h"

namespace zrp {

std::string maskedText(const char* msg, size_t len) {
  if (!msg) return {};
  return text::mask_secrets(std::string_view(msg, strnlen(msg, len)));
}

}  // namespace zrp
