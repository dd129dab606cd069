// The JSON API: which handler class answers which command URI.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/handler.h"

namespace gw {

using HandlerFactory = std::function<std::unique_ptr<Handler>(const HandlerContext& context, const std::string& uri,
                                                              const std::string& token, httpkit::ConnId conn)>;

struct Route {
  std::string uri;
  HandlerFactory make;
};

// The 43 command routes in match order.
const std::vector<Route>& dispatch_table();

}  // namespace gw
