#pragma once
// C_ST_StartNetLog's answer carries the outcome of the channel's opening, which takes up to
// seconds of a relay's time: the request's answer is held while the opening goes on across
// run steps, and the instance answers its other requests meanwhile. At most one is held (the
// channel is one per process).
#include <cstdint>
#include <memory>

#include "core/instance.h"
#include "logchn/opening.h"
#include "mymxml/mymxml.h"

namespace zrp::mvs {

// What the request service hands over when a request's answer must wait for the opening:
// the Res it answers and the free-standing answer Param, which the Res gets on success.
struct NetLogLater {
  std::unique_ptr<logchn::Opening> opening;
  mxml_node_t* res = nullptr;
  mxml_node_t* param = nullptr;
};

// The C_ST_StartNetLog command of one Res: kOk or kFailed when the outcome is known at once;
// otherwise kOk with the opening left in `later` (the caller then fills in its Res).
int StartNetLog(Instance* in, mxml_node_t* request, NetLogLater& later);
// Holds the answer document (owned from here) until the opening in `later` ends.
void HoldNetLogAnswer(Instance* in, mymxmlDoc* doc, NetLogLater&& later, uint32_t trans, int crypt);
// Steps the held opening; once it has ended, the answer goes out with the Res's Error.
void StepNetLogAnswer(Instance* in);

}  // namespace zrp::mvs
