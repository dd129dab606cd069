// The platform's control commands for pushed media and talk: starting push-mode channels
// (video, audio in, audio out, GPS; call, talk and team talk) and stopping talk.
#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "config/config.h"
#include "core/values.h"
#include "push.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

using config::kExists;
using config::kFailed;
using config::kMissing;
using config::kNoResource;
using config::kNotSupported;
using config::kOk;

constexpr size_t kMaxToken = 63;

const char* paramAttr(mxml_node_t* param, const char* name) {
  return param ? mxmlElementGetAttr(param, name) : nullptr;
}

// What a channel or an upload stream can be made to: an IPv4 address or a host name the
// host-name cache may look up (letters, digits, '-', '.', '_'; at most 63 characters).
// Anything else would be taken now and fail only when the channel first connects.
bool usableAddress(const char* ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip, &a) == 1) return a.s_addr != 0 && a.s_addr != 0xFFFFFFFFu;
  const size_t n = strnlen(ip, 64);
  if (n == 0 || n > 63) return false;
  for (const char* p = ip; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.' && *p != '_') return false;
  return true;
}

struct PushTarget {
  std::string addr;
  uint16_t port = 0;
  std::string portText;
  std::string token;
};

// IP, the chosen port and Token of the request: kOk, or kMissing when one is absent or
// not usable: a Port or UDPPort that is not a whole number in 1..65535, a token of 64
// characters or more; kFailed for an IP that is neither an address nor a host name.
int readTarget(Instance* in, const std::string& cmd, const std::string& type, int idx, mxml_node_t* param,
               PushTarget& t) {
  const char* ip = paramAttr(param, "IP");
  const char* port = paramAttr(param, "Port");
  const char* udpPort = paramAttr(param, "UDPPort");
  const char* token = paramAttr(param, "Token");
  xprintf("MVS OnControlIn %s In: res=%s, idx=%d.\r\n", cmd.c_str(), type.c_str(), idx);
  const bool upload = type == "IV" && in->vaTransMode != VATrans::Wired;
  const char* chosen = (udpPort && upload) ? udpPort : port;
  if (!ip || !*ip || !chosen || !token) {
    xprintf("MVS OnControlIn invalid param: ip=%p, port=%p, token=%p.\r\n", static_cast<const void*>(ip),
            static_cast<const void*>(chosen), static_cast<const void*>(token));
    return kMissing;
  }
  long number = 0, other = 0;
  const bool portsOk = strictInt(chosen, 1, 65535, &number) && (!port || strictInt(port, 1, 65535, &other)) &&
                       (!udpPort || strictInt(udpPort, 1, 65535, &other));
  // An upload stream's token has room for 127 characters, a data channel's for 63.
  const size_t maxToken = upload ? upload::kMaxToken : kMaxToken;
  if (!portsOk || strnlen(token, maxToken + 1) > maxToken) {
    xprintf("MVS OnControlIn invalid param: port=%s, udpport=%s, token length=%d.\r\n", port ? port : "",
            udpPort ? udpPort : "", static_cast<int>(strnlen(token, maxToken + 1)));
    return kMissing;
  }
  if (!in->fixPASAddr && !usableAddress(ip)) {
    // Refused as the upload's stream start refuses it, before anything is made.
    xprintf("MVS OnControlIn invalid param: ip=%s is no address.\r\n", ip);
    return kFailed;
  }
  t.addr = in->fixPASAddr ? in->pasAddr : ip;
  t.port = static_cast<uint16_t>(number);
  t.portText = chosen;
  t.token = token;
  return kOk;
}

hWBT makeChannel(const PushTarget& t, bool udp) {
  hWBT h = nullptr;
  const int r = udp ? WBT_CreateByUDP(t.addr.c_str(), t.port, t.token.c_str(), nullptr, nullptr, &h)
                    : WBT_Create(t.addr.c_str(), t.port, t.token.c_str(), nullptr, nullptr, nullptr, &h);
  if (r != 0) {
    xprintf("MVS OnControlIn WBT_Create%s failed: %d, addr=%s, port=%d.\r\n", udp ? "ByUDP" : "", r, t.addr.c_str(),
            t.port);
    return nullptr;
  }
  return h;
}

int startStream(Instance* in, Resource& r, const PushTarget& t) {
  const std::string& type = r.type;
  if (type == "IV" && in->vaTransMode != VATrans::Wired) {
    const int code = uploadStartStream(in, type, r.idx, t.addr, t.portText, t.token);
    if (code != 0) xprintf("MVS OnControlIn C_RES_StartStream_PushMode Uploader_StartStream failed: %d.\r\n", code);
    return code;
  }
  if (type != "IV" && type != "IA" && type != "GPS" && type != "OA") {
    xprintf("MVS OnControlIn C_RES_StartStream_PushMode unknown res.\r\n");
    return kNotSupported;
  }
  if (r.chan.wbt) {
    xprintf("MVS OnControlIn C_RES_StartStream_PushMode WBT exist: wbt=%p.\r\n", static_cast<void*>(r.chan.wbt.get()));
    return kExists;
  }
  r.chan.ok = false;
  hWBT h = makeChannel(t, type == "OA" && in->talkTransMode == TalkTrans::UDP);
  if (!h) return kFailed;
  r.chan.wbt.reset(h);
  return kOk;
}

int startCall(Instance* in, const PushTarget& t) {
  TalkSlot& s = in->media.call;
  if (s.wbt) {
    xprintf("MVS OnControlIn C_OA_StartCall_PushMode WBT exist: wbt=%p.\r\n", static_cast<void*>(s.wbt.get()));
    return kExists;
  }
  s.ok = false;
  hWBT h = makeChannel(t, in->talkTransMode == TalkTrans::UDP);
  if (!h) return kFailed;
  s.wbt.reset(h);
  ++s.made;
  return kOk;
}

int stopTalk(Instance* in, TalkKind kind) {
  TalkSlot& s = slotOf(in, kind);
  if (!s.wbt) {
    xprintf(kind == TalkKind::Talk ? "MVS OnControlIn C_OA_StopTalk talk not exist.\r\n"
                                   : "MVS OnControlIn C_OA_StopTeamTalk team talk not exist.\r\n");
    return kOk;
  }
  const uint32_t made = s.made;
  const ZRP_TalkDisconnectFun cb = kind == TalkKind::Talk ? in->cb.talkDisconnect : in->cb.teamTalkDisconnect;
  if (cb) cb(in->cb.talkUser);
  if (s.made == made && s.wbt) s.close();
  if (kind == TalkKind::TeamTalk) in->media.teamTalkToken.clear();
  return kOk;
}

}  // namespace

int onPushCommand(Instance* in, const std::string& cmd, const std::string& type, int idx, mxml_node_t* param) {
  if (cmd == "C_OA_StopTalk") return stopTalk(in, TalkKind::Talk);
  if (cmd == "C_OA_StopTeamTalk") return stopTalk(in, TalkKind::TeamTalk);
  const bool stream = cmd == "C_RES_StartStream_PushMode";
  const bool call = cmd == "C_OA_StartCall_PushMode";
  const bool talk = cmd == "C_OA_StartTalk_PushMode";
  const bool team = cmd == "C_OA_StartTeamTalk_PushMode";
  if (!stream && !call && !talk && !team) return kNotPushCommand;
  PushTarget t;
  if (const int code = readTarget(in, cmd, type, idx, param, t); code != kOk) return code;
  Resource* r = findResource(in, type.c_str(), idx);
  if (!r) {
    xprintf("MVS OnControlIn ZRP_FindRes failed.\r\n");
    return kNoResource;
  }
  if (stream) return startStream(in, *r, t);
  if (call) return startCall(in, t);
  // createTalk applies the fixed-address rule itself: it is given the request's IP.
  const int code =
      createTalk(in, talk ? TalkKind::Talk : TalkKind::TeamTalk, paramAttr(param, "IP"), t.port, t.token.c_str());
  return code == 0 ? kOk : code == -11 ? kExists : kFailed;
}

void closeIvChannels(Instance* in) {
  for (Resource& r : in->resources)
    if (r.type == "IV" && r.chan.wbt) {
      xprintf("ZRP_doSetVATransMode close IV %d: wbt=%p.\r\n", r.idx, static_cast<void*>(r.chan.wbt.get()));
      r.chan.close();
    }
}

}  // namespace zrp::push
