// Talk and team talk: making their channels, the application's start, stop and section
// calls, the team-talk token and the four talk flags.
#include <chrono>
#include <cstring>
#include <thread>

#include "obl/obl.h"
#include "push.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

// The sleep between probes while a start waits; the lock is free for this long each round.
constexpr int kProbeIntervalMs = 10;
// How long a start waits for its channel to connect before closing it with -5.
constexpr uint32_t kStartWaitMs = 10000;
// The stored team-talk token is cut to this length, so it always fits the 128-byte buffer of
// ZRP_GetTeamTalkToken with a zero after it.
constexpr size_t kMaxTeamTalkToken = 127;

// Maps the audio algorithm number to the name put in the team-talk channel data. For any other
// number no channel data is built, and an empty string is passed.
const char* teamTalkAlg(int alg) {
  switch (alg) {
    case 1:
      return "ADPCM";
    case 3:
      return "G711A";
    case 4:
      return "G711U";
    case 5:
      return "AMR";
    default:
      return nullptr;
  }
}

// Waits for the talk channel made in this slot: probes every 10 ms, the lock let go in
// between so that writes and run steps on other threads go on.
int waitForTalk(std::unique_lock<std::recursive_mutex>& lock, Instance* in, TalkKind kind) {
  TalkSlot& s = slotOf(in, kind);
  const uint32_t made = s.made;
  const uint32_t start = OBL_GetTickCount();
  for (;;) {
    // Gives the slot's recorded error only when the closed channel is this one and its error is
    // negative. A stop records 0, so it gives -10.
    if (s.made != made || !s.wbt) {
      // Gone meanwhile: a run step found it failed, or it was stopped.
      return s.closedMade == made && s.closedWith < 0 ? s.closedWith : -10;
    }
    // A result of 1 means still connecting. A 0 (connected, callbacks fired) or an error (channel
    // already closed) ends the wait.
    const int r = talkProbe(in, kind);
    if (r != 1) return r;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
    if (OBL_GetTickCount() - start >= kStartWaitMs) {
      xprintf("ZRP_Start%s not connected within %u ms.\r\n", nameOf(kind), kStartWaitMs);
      s.close(-5);
      return -5;
    }
    // Holding the lock here would block the run step and the writers on other threads for the
    // whole wait, up to 10 s.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kProbeIntervalMs));
    lock.lock();
  }
}

// Returns -2 for a null handle, ip or token, and -11 or -12 from createTalk. Otherwise it returns
// the wait's result: 0 connected, -5 timed out, or the channel's error.
int startTalk(hZRP h, TalkKind kind, const char* name, const char* ip, unsigned short port, const char* token) {
  if (!h) {
    xprintf("%s invalid handle.\r\n", name);
    return -2;
  }
  std::unique_lock<std::recursive_mutex> lock(h->lock);
  xprintf("%s: ip=%s, port=%d.\r\n", name, ip ? ip : "", port);
  if (!ip || !token) return -2;
  const int r = createTalk(h, kind, ip, port, token);
  if (r != 0) return r;
  return waitForTalk(lock, h, kind);
}

// Closes with reason 0, so a start still waiting on this channel returns -10. Unlike the
// platform's stop command, no disconnect callback is called here.
void stopTalk(hZRP h, TalkKind kind, const char* name) {
  if (!h) {
    xprintf("%s invalid handle.\r\n", name);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  TalkSlot& s = slotOf(h, kind);
  if (!s.wbt) {
    xprintf("%s WBT is null.\r\n", name);
    return;
  }
  xprintf("%s: wbt=%p.\r\n", name, static_cast<void*>(s.wbt.get()));
  s.close();
  if (kind == TalkKind::TeamTalk) h->media.teamTalkToken.clear();
}

// Each use defines an exported call that sets one instance flag under the lock.
#define ZRP_FLAG_CALL(fn, field, value)               \
  void fn(hZRP h) {                                   \
    if (!h) {                                         \
      xprintf(#fn " invalid handle.\r\n");            \
      return;                                         \
    }                                                 \
    std::lock_guard<std::recursive_mutex> g(h->lock); \
    xprintf(#fn ".\r\n");                             \
    h->field = value;                                 \
  }

}  // namespace

// Any channel already in the slot, connected or not, gives -11, so a second start never replaces a
// pending one.
int createTalk(Instance* in, TalkKind kind, const char* ip, uint16_t port, const char* token) {
  TalkSlot& s = slotOf(in, kind);
  const char* fn = kind == TalkKind::Talk ? "ZRP_doStartTalk" : "ZRP_doStartTeamTalk";
  if (s.wbt) {
    xprintf("%s WBT exist: wbt=%p.\r\n", fn, static_cast<void*>(s.wbt.get()));
    return -11;
  }
  s.ok = false;
  std::string chData;
  if (kind == TalkKind::TeamTalk) {
    if (const char* alg = teamTalkAlg(in->audioAlg))
      chData = std::string("<ChData><RecvAudio Producer=\"1\" Alg=\"") + alg + "\" /></ChData>";
  }
  const char* addr = in->fixPASAddr ? in->pasAddr.c_str() : ip;
  hWBT h = nullptr;
  // TCP mode gives a stream channel and every other mode a UDP one; both carry the team-talk
  // channel data.
  const int r = in->talkTransMode == TalkTrans::TCP
                    ? WBT_Create(addr, port, token, nullptr, chData.c_str(), nullptr, &h)
                    : WBT_CreateByUDP(addr, port, token, nullptr, chData.c_str(), &h);
  if (r != 0 || !h) {
    xprintf("%s WBT_Create failed: %d, addr=%s, port=%d.\r\n", fn, r, addr, port);
    return -12;
  }
  s.wbt.reset(h);
  // A new made count marks the new channel, so waits and callbacks that hold the old count see it
  // replaced.
  ++s.made;
  s.frameNo = 0;
  if (kind == TalkKind::TeamTalk) in->media.teamTalkToken.assign(token, strnlen(token, kMaxTeamTalkToken));
  xprintf("%s ok: wbt=%p, addr=%s, port=%d, %s.\r\n", fn, static_cast<void*>(h), addr, port,
          in->talkTransMode == TalkTrans::TCP ? "TCP" : "UDP");
  return 0;
}

}  // namespace zrp::push

using namespace zrp;
using namespace zrp::push;

extern "C" {

int ZRP_StartTalk(hZRP h, const char* ip, unsigned short port, const char* token) {
  return startTalk(h, TalkKind::Talk, "ZRP_StartTalk", ip, port, token);
}

int ZRP_StartTeamTalk(hZRP h, const char* ip, unsigned short port, const char* token) {
  return startTalk(h, TalkKind::TeamTalk, "ZRP_StartTeamTalk", ip, port, token);
}

void ZRP_StopTalk(hZRP h) { stopTalk(h, TalkKind::Talk, "ZRP_StopTalk"); }
void ZRP_StopTeamTalk(hZRP h) { stopTalk(h, TalkKind::TeamTalk, "ZRP_StopTeamTalk"); }

// Sends an empty packet on the team-talk channel, connected or not; its result is only logged.
void ZRP_TeamTalkSectionEnd(hZRP h) {
  if (!h) {
    xprintf("ZRP_TeamTalkSectionEnd invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  TalkSlot& s = h->media.teamTalk;
  if (!s.wbt) {
    xprintf("ZRP_TeamTalkSectionEnd WBT is null.\r\n");
    return;
  }
  const int r = WBT_SendEmptyPacket(s.wbt.get());
  xprintf("ZRP_TeamTalkSectionEnd: %d.\r\n", r);
}

// Returns 1 when no team-talk channel exists. Otherwise it returns 0, with the token copied and
// the rest of the 128 bytes zeroed.
int ZRP_GetTeamTalkToken(hZRP h, char token[128]) {
  if (!h) {
    xprintf("ZRP_GetTeamTalkToken invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  if (!token) return -2;
  if (!h->media.teamTalk.wbt) {
    xprintf("ZRP_GetTeamTalkToken team talk not exist.\r\n");
    return 1;
  }
  std::memset(token, 0, 128);
  std::memcpy(token, h->media.teamTalkToken.data(), h->media.teamTalkToken.size());
  return 0;
}

ZRP_FLAG_CALL(ZRP_EnableTeamSpeak, teamSpeak, 1)
ZRP_FLAG_CALL(ZRP_DisableTeamSpeak, teamSpeak, 0)
ZRP_FLAG_CALL(ZRP_EnableTeamSPlay, teamPlay, 1)
ZRP_FLAG_CALL(ZRP_DisableTeamPlay, teamPlay, 0)
ZRP_FLAG_CALL(ZRP_EnableTalkSpeak, talkSpeak, 1)
ZRP_FLAG_CALL(ZRP_DisableTalkSpeak, talkSpeak, 0)
ZRP_FLAG_CALL(ZRP_EnableTalkPlay, talkPlay, 1)
ZRP_FLAG_CALL(ZRP_DisableTalkPlay, talkPlay, 0)

}  // extern "C"
