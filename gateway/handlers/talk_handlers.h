// Talk and call: the page starts a two-way conversation with a device (startTalk2) or a
// one-way announcement to it (startCall2). Both answer at once with the new play's id; a
// play whose microphone or speakers cannot be opened is not kept and its code is answered.
#pragma once

#include "handlers/handler.h"

namespace gw {

class Handler_startTalk2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
};

class Handler_startCall2 final : public Handler {
 public:
  using Handler::Handler;
  int start(const RequestParams& params) override;
};

}  // namespace gw
