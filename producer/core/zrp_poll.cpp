// What the next run step waits for, for a caller that sleeps between steps.
#include "console/console.h"
#include "instance.h"
#include "ms/ms.h"
#include "upload/uploader.h"
#include "yst/ystlog.h"

namespace zrp {
namespace {

static_assert(ZRP_WAIT_READ == ms::kWaitRead && ZRP_WAIT_WRITE == ms::kWaitWrite);

// Channels that a run step drives on their own timers (connect probes, keepalives,
// resends): while one exists the caller steps on a clock.
bool channels_open(const Instance* in) {
  for (const Resource& r : in->resources)
    if (r.chan.wbt) return true;
  const push::MediaState& m = in->media;
  return m.call.wbt || m.talk.wbt || m.teamTalk.wbt;
}

int poll_info(Instance* in, int* sock, int* events) {
  if (console::commandWaiting()) return 3;
  switch (in->status) {
    case RunState::Created:
      return 3;
    case RunState::Registering:
      break;
    case RunState::Serving:
      // A network log channel opening waits on its limits as well as on its socket.
      if (channels_open(in) || in->netLogAnswer || upload::Uploader_Busy(in->uploader.get())) return 1;
      break;
  }
  const int r = ms::MS_GetPollInfo(in->ms.get(), sock, events);
  return r < 0 ? r - 100 : r;
}

}  // namespace
}  // namespace zrp

extern "C" int ZRP_GetPollInfo(hZRP h, int* sock, int* events) {
  if (!h || !sock || !events) {
    xprintf("ZRP_GetPollInfo invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  *sock = -1;
  *events = 0;
  return zrp::poll_info(h, sock, events);
}
