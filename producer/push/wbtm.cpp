// WBTM_Run, the channel probe of every serving run step, and the talk probe.
#include "push.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

// The flag is set before the callback, so a callback that re-enters the run step does not fire it
// a second time.
void startReadAudioOnce(Instance* in) {
  if (in->media.readAudioStarted || !in->cb.startReadAudio) return;
  in->media.readAudioStarted = true;
  in->cb.startReadAudio(in->cb.readAudioUser);
}

// The record's channel has connected: the start callbacks of its type.
void onResourceConnected(Instance* in, size_t i) {
  Resource& r = in->resources[i];
  // Copied first, because a callback may add resources and move the records, leaving r invalid.
  const std::string type = r.type;
  const int idx = r.idx;
  if (type == "IV") {
    if (in->cb.startVideo) in->cb.startVideo(in->cb.videoUser, idx, r.bitrate, r.frameRate);
    startAudioOnce(in, idx);
  } else if (type == "IA") {
    // Each audio input has its start mark, as its writes clear it: a second input that
    // connects still gets its callback.
    startAudioOnce(in, idx);
  } else if (type == "OA") {
    // Output audio starts the audio of index 0.
    startAudioOnce(in, 0);
  } else if (type == "GPS") {
    if (in->cb.startGPS) in->cb.startGPS(in->cb.gpsUser);
  } else {
    xprintf("WBTM_Run WBT_GetConnectStatus ok unknown res.\r\n");
  }
}

void probeResources(Instance* in) {
  // By position: a callback may add resources, which moves the records.
  for (size_t i = 0; i < in->resources.size(); ++i) {
    ResChannel& c = in->resources[i].chan;
    if (!c.wbt) continue;
    // For a channel not yet connected, status 1 keeps waiting and 0 connects it. Anything else
    // closes it without a callback.
    if (!c.ok) {
      const int r = WBT_GetConnectStatus(c.wbt.get());
      if (r == 1) continue;
      if (r != 0) {
        xprintf("WBTM_Run WBT_GetConnectStatus faild: %d, wbt=%p, res=%s, idx=%d.\r\n", r,
                static_cast<void*>(c.wbt.get()), in->resources[i].type.c_str(), in->resources[i].idx);
        c.close();
        continue;
      }
      xprintf("WBTM_Run WBT_GetConnectStatus ok: res=%s, idx=%d.\r\n", in->resources[i].type.c_str(),
              in->resources[i].idx);
      // Frame numbers start at 0 on each connection. ok is set before the callbacks so that writes
      // made from them can send.
      c.frameNo = 0;
      c.frameNoAudio = 0;
      c.ok = true;
      onResourceConnected(in, i);
    } else if (const int r = WBT_Run(c.wbt.get()); r < 0) {
      xprintf("WBTM_Run WBT_Run faild: %d, wbt=%p, res=%s, idx=%d.\r\n", r, static_cast<void*>(c.wbt.get()),
              in->resources[i].type.c_str(), in->resources[i].idx);
      in->resources[i].chan.close();
    }
  }
}

// Follows the same steps for the call channel. A failure is recorded in the slot by close(r), and
// no disconnect callback is called.
void probeCall(Instance* in) {
  TalkSlot& s = in->media.call;
  if (!s.wbt) return;
  if (!s.ok) {
    const int r = WBT_GetConnectStatus(s.wbt.get());
    if (r == 1) return;
    if (r != 0) {
      xprintf("WBTM_Run WBT_GetConnectStatus Call faild: %d, wbt=%p.\r\n", r, static_cast<void*>(s.wbt.get()));
      s.close(r);
      return;
    }
    s.frameNo = 0;
    s.ok = true;
    // A connected call starts talk audio reading, once.
    startReadAudioOnce(in);
  } else if (const int r = WBT_Run(s.wbt.get()); r < 0) {
    xprintf("WBTM_Run WBT_Run Call faild: %d, wbt=%p.\r\n", r, static_cast<void*>(s.wbt.get()));
    s.close(r);
  }
}

// A pending channel only goes through talkProbe. A connected one takes the error a read or send
// left in failed, and otherwise the result of WBT_Run.
void stepTalk(Instance* in, TalkKind kind) {
  TalkSlot& s = slotOf(in, kind);
  if (!s.wbt) return;
  if (!s.ok) {
    talkProbe(in, kind);
    return;
  }
  const int r = s.failed != 0 ? s.failed : WBT_Run(s.wbt.get());
  if (r >= 0) return;
  xprintf("WBTM_Run WBT_Run %s faild: %d, wbt=%p.\r\n", nameOf(kind), r, static_cast<void*>(s.wbt.get()));
  const uint32_t made = s.made;
  const ZRP_TalkDisconnectFun cb = kind == TalkKind::Talk ? in->cb.talkDisconnect : in->cb.teamTalkDisconnect;
  if (cb) cb(in->cb.talkUser);
  // The callback may have stopped the channel itself, or even started another one.
  if (s.made == made && s.wbt) s.close(r);
}

}  // namespace

TalkSlot& slotOf(Instance* in, TalkKind kind) {
  switch (kind) {
    case TalkKind::Call:
      return in->media.call;
    case TalkKind::Talk:
      return in->media.talk;
    case TalkKind::TeamTalk:
      return in->media.teamTalk;
  }
  // Reached only for a value outside the three kinds.
  return in->media.talk;
}

const char* nameOf(TalkKind kind) {
  switch (kind) {
    case TalkKind::Call:
      return "Call";
    case TalkKind::Talk:
      return "Talk";
    case TalkKind::TeamTalk:
      return "TeamTalk";
  }
  return "";
}

// Returns -10 when the slot is empty, and 0 at once when the channel is already connected.
int talkProbe(Instance* in, TalkKind kind) {
  TalkSlot& s = slotOf(in, kind);
  if (!s.wbt) return -10;
  if (s.ok) return 0;
  const int r = WBT_GetConnectStatus(s.wbt.get());
  if (r == 1) return 1;
  if (r != 0) {
    xprintf("ZRP %s probe WBT_GetConnectStatus failed: %d, wbt=%p.\r\n", nameOf(kind), r,
            static_cast<void*>(s.wbt.get()));
    s.close(r);
    return r;
  }
  xprintf("ZRP %s probe connected: wbt=%p.\r\n", nameOf(kind), static_cast<void*>(s.wbt.get()));
  s.frameNo = 0;
  s.ok = true;
  // A connected talk or team talk starts the audio of index 0 and talk audio reading.
  startAudioOnce(in, 0);
  startReadAudioOnce(in);
  return 0;
}

// Resource channels are probed first, then the call, talk and team-talk channels, in that order.
void WBTM_Run(Instance* in) {
  probeResources(in);
  probeCall(in);
  stepTalk(in, TalkKind::Talk);
  stepTalk(in, TalkKind::TeamTalk);
}

}  // namespace zrp::push
