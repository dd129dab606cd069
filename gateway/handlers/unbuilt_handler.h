// Base of the handlers whose platform requests, plays or downloads are not wired yet:
// they answer -1104 (operation not available) so that every URI of the table is known.
#pragma once

#include "api/codes.h"
#include "handlers/handler.h"

namespace gw {

class UnbuiltHandler : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams&) override { return kErrMode; }
};

}  // namespace gw
