// Whoever queues a platform request on a session waits for its outcome through this.
#pragma once

namespace gw {

struct PlatformRequest;

class VyCmdRspSink {
 public:
  // Called exactly once per queued request, on the session thread (or on the thread
  // that closes the session, with -1). error 0: request.response holds the answer.
  // `kind` is the value the sink gave when it queued the request. The request stays
  // the session's and is destroyed right after the call.
  virtual int on_response(int error, PlatformRequest& request, int kind) = 0;

 protected:
  ~VyCmdRspSink() = default;
};

}  // namespace gw
