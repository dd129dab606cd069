// What the query and device-command handlers share: building one platform request,
// queuing it on the caller's session and turning the answer into the page's reply body.
#pragma once

#include <string>

#include "api/param_reader.h"
#include "gwcommands/builders.h"
#include "handlers/handler.h"

namespace gw {

// Turns the response text of an answered request into the reply body: 0, or the code
// of the late-reply form.
using AnswerReader = int (*)(const std::string& response, std::string& body);

class PlatformHandler : public Handler {
 public:
  using Handler::Handler;
  int make_reply(PlatformRequest& request, int& reply_kind, std::string& body) override;
  AnswerConverter converter() const override;

 protected:
  // Priority and EPID of the caller's session for a ComReq: 0, or -1101 without a session.
  int session_origin(RequestOrigin& out) const;
  // Queues the request with kind 0; its answer will be read with `reader` and go out with
  // `reply_kind`. 0 when the handler now waits, otherwise the error result of start.
  int send(RequestPtr request, AnswerReader reader, int reply_kind = 1);
  // The steps of a command that needs nothing but its parameters and the caller's session:
  // the result of `args` (-1102 for a missing parameter), then the session's origin (-1101
  // without a session), then the request `build(origin)` sent as `send` does.
  template <class Build>
  int send_built(const ParamReader& args, Build&& build, AnswerReader reader) {
    if (args.result() != 0) return args.result();
    RequestOrigin origin;
    if (const int ret = session_origin(origin); ret != 0) return ret;
    return send(build(origin), reader);
  }

 private:
  // Written on the HTTP thread before the request is queued, read on the session thread
  // after the session has taken it under its own locks: no lock of ours is needed.
  AnswerReader reader_ = nullptr;
  int reply_kind_ = 1;
};

}  // namespace gw
