/*
 * Withholds register requests from logs entirely and masks secrets in any other platform text.
 */
#include "gwcommands/log_text.h"

#include "text/secrets.h"

namespace gw {

std::string loggable_platform_text(std::string_view text) {
  if (text.find("C_EC_Register") != std::string_view::npos) return "(register request, not logged)";
  return text::mask_secrets(text);
}

}  // namespace gw
