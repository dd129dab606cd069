// Creating and deleting a producer, its resources, settings and callbacks.
#include <cstdio>
#include <cstring>
#include <new>

#include "config/config.h"
#include "instance.h"
#include "ms/ms.h"
#include "obl/obl.h"
#include "upload/uploader.h"
#include "values.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace zrp {
namespace {

// Stands in for a null text in the log, since %s must not be given a null pointer.
const char* or_empty(const char* t) { return t ? t : ""; }

// At most `max` bytes of a text, never ending inside a UTF-8 character.
std::string limited(const char* text, size_t max) {
  if (!text) return {};
  // Counting up to max + 1 bytes tells an over-long text apart from one of exactly max bytes,
  // without reading further. When cut, text[n] is the first byte dropped; if it continues a
  // multibyte character, n backs up to that character's lead byte. E.g. max 63 with a two-byte
  // character in bytes 62 and 63 keeps 62 bytes.
  size_t n = strnlen(text, max + 1);
  if (n > max) {
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(text, n);
}

bool is(const std::string& a, const char* b) { return a == b; }

}  // namespace

// E.g. "ABCDEFGHIJKL" gives "ABCDEFGH-IJ"; characters past the tenth are dropped.
std::string deviceIdText(const std::string& devId) {
  if (devId.size() < 10) return devId;
  return devId.substr(0, 8) + "-" + devId.substr(8, 2);
}

Resource* findResource(Instance* in, const char* type, int idx) {
  if (!type) return nullptr;
  // The station is found by its type alone, whatever idx is given. Other types must match both
  // type and index exactly.
  if (std::strcmp(type, "ST") == 0) return &in->station;
  for (Resource& r : in->resources)
    if (r.type == type && r.idx == idx) return &r;
  return nullptr;
}

void startAudioOnce(Instance* in, int idx) {
  // With no audio callback nothing is marked, so the input still starts once a callback is set
  // later. An index with no IV record fires nothing.
  if (!in->cb.startAudio) return;
  if (idx == 0) {
    if (in->audioStarted) return;
    in->audioStarted = true;
  } else {
    Resource* r = findResource(in, "IV", idx);
    if (!r || r->audioStarted) return;
    r->audioStarted = true;
  }
  in->cb.startAudio(in->cb.audioUser, idx);
}

upload::UploaderOwner uploaderOwner(Instance* in) {
  upload::UploaderOwner o;
  o.producer = in;
  // Only IV and IA records are counted; other types don't reach the uploader's counts.
  for (const Resource& r : in->resources) {
    if (r.type == "IV") ++o.ivCount;
    if (r.type == "IA") ++o.iaCount;
  }
  o.uploadMode = static_cast<int>(in->vaTransMode);
  // The tuning pointer and the lambdas below refer to the instance itself, so they hold only while
  // it lives. ZRP_Delete resets the uploader before it deletes the instance.
  o.tuning = &in->uploadTuning;
  // The uploader calls these in the run step or a write, under the instance lock.
  o.startVideo = [in](int idx, int bitrate, int frameRate) {
    if (in->cb.startVideo) in->cb.startVideo(in->cb.videoUser, idx, bitrate, frameRate);
  };
  o.setBitrateFrameRate = [in](int idx, int bitrate, int frameRate) {
    if (in->cb.setBitrateFrameRate) in->cb.setBitrateFrameRate(in->cb.videoUser, idx, bitrate, frameRate);
  };
  o.startAudioOnce = [in](int idx) { startAudioOnce(in, idx); };
  return o;
}

}  // namespace zrp

using namespace zrp;

extern "C" {

// Returns 0 with *phZRP set, -2 for a null output or key, -7 when the utilities can't start, and
// -4 when the instance or its voice detector can't be made. On any failure after the null check,
// *phZRP stays null and the earlier YST_Startup is matched by a YST_Cleanup.
int ZRP_Create2(const char* pszPASAddr, unsigned short usPASPort, const char* pszPUID,
                const unsigned char binPswHash[16], int iProducerID, const unsigned char binProducerPsw[64],
                const char* pszDevID, const char* pszModel, const char* pszSoftVer, const char* pszHardType,
                const char* pszHardVer, int bFixPASAddr, int iKeepAlive, hZRP* phZRP) {
  xprintf("ZRP Version: %s.\r\n", kVersion);
  // The password hash and the producer password stay out of the log.
  xprintf(
      "ZRP_Create2: addr=%s, port=%d, puid=%s, producer=%d, devid=%s, model=%s, softver=%s, hardtype=%s, "
      "hardver=%s, fix=%d, keepalive=%d.\r\n",
      or_empty(pszPASAddr), usPASPort, or_empty(pszPUID), iProducerID, or_empty(pszDevID), or_empty(pszModel),
      or_empty(pszSoftVer), or_empty(pszHardType), or_empty(pszHardVer), bFixPASAddr, iKeepAlive);
  if (!phZRP || !binPswHash || !binProducerPsw) return -2;
  *phZRP = nullptr;
  // The producer's own utilities (its host-name cache among them) run while an instance
  // lives, also in a program that never calls ZRP_Startup.
  if (YST_Startup() != 0) {
    xprintf("ZRP_Create YST_Startup failed.\r\n");
    return -7;
  }
  ZRPInstance* in = new (std::nothrow) ZRPInstance;
  if (!in) {
    xprintf("ZRP_Create malloc failed.\r\n");
    YST_Cleanup();
    return -4;
  }
  in->media.detector.reset(voice::VoiceDetect_Init());
  if (!in->media.detector) {
    xprintf("ZRP_Create VoiceDetect_Init failed.\r\n");
    delete in;
    YST_Cleanup();
    return -4;
  }
  // Texts are cut to their limits on a character boundary; null texts become empty.
  in->pasAddr = limited(pszPASAddr, kMaxAddr);
  in->pasPort = usPASPort;
  in->puid = limited(pszPUID, kMaxText);
  std::memcpy(in->pswHash, binPswHash, sizeof in->pswHash);
  in->producerId = iProducerID;
  std::memcpy(in->producerPsw, binProducerPsw, sizeof in->producerPsw);
  in->devId = limited(pszDevID, kMaxText);
  in->model = limited(pszModel, kMaxText);
  in->softVer = limited(pszSoftVer, kMaxText);
  in->hardType = limited(pszHardType, kMaxText);
  in->hardVer = limited(pszHardVer, kMaxText);
  in->fixPASAddr = bFixPASAddr != 0;
  in->keepAlive = iKeepAlive;
  char pid[16];
  // At least five digits, e.g. 42 gives "00042"; larger numbers keep all their digits.
  std::snprintf(pid, sizeof pid, "%05d", iProducerID);
  in->producerIdText = pid;
  in->station.type = "ST";
  // Read through the configuration store at creation. A stored value without a leading number
  // makes the cycle 0.
  in->gpsSendCycle = leadingInt(config::readConfig(in, 0, "F_GPS_SendCycle"));
  in->gpsLastSent = OBL_GetTickCount();
  *phZRP = in;
  return 0;
}

int ZRP_Create(const char* pszPASAddr, unsigned short usPASPort, const char* pszPUID,
               const unsigned char binPswHash[16], int iProducerID, const unsigned char binProducerPsw[64],
               const char* pszDevID, const char* pszModel, const char* pszSoftVer, const char* pszHardType,
               const char* pszHardVer, int bFixPASAddr, hZRP* phZRP) {
  // The same as ZRP_Create2 with keep-alive -1.
  return ZRP_Create2(pszPASAddr, usPASPort, pszPUID, binPswHash, iProducerID, binProducerPsw, pszDevID, pszModel,
                     pszSoftVer, pszHardType, pszHardVer, bFixPASAddr, -1, phZRP);
}

void ZRP_Delete(hZRP h) {
  if (!h) {
    xprintf("ZRP_Delete invalid handle.\r\n");
    return;
  }
  {
    // The owned sessions end and the secrets are wiped under the lock. The instance itself is
    // deleted only after the guard has released its own mutex, since that mutex must not be
    // destroyed while held.
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    xprintf("ZRP_Delete: puid=%s.\r\n", h->puid.c_str());
    h->uploader.reset();  // its session ends with KE2
    h->netLogAnswer.reset();  // an opening under way lets the channel go, unanswered
    h->ms.reset();
    std::memset(h->pswHash, 0, sizeof h->pswHash);
    std::memset(h->producerPsw, 0, sizeof h->producerPsw);
  }
  delete h;
  // Balances the YST_Startup of ZRP_Create2.
  YST_Cleanup();
}

void ZRP_AddRes(hZRP h, const char* type, const char* name, const char* desc, int enable) {
  if (!h) {
    xprintf("ZRP_AddRes invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_AddRes: type=%s, name=%s, desc=%s, enable=%d.\r\n", or_empty(type), or_empty(name), or_empty(desc),
          enable);
  if (!type) return;
  // The station is never added to the list: a second ST call overwrites its name, description and
  // enable flag.
  if (std::strcmp(type, "ST") == 0) {
    h->station.name = limited(name, kMaxText);
    h->station.desc = limited(desc, kMaxDesc);
    h->station.enable = enable;
    return;
  }
  // A new resource's index is the number of that type already added, so the first IV gets 0 and
  // the second gets 1. OA and GPS may be added once each.
  int count = 0;
  for (const Resource& r : h->resources)
    if (r.type == type) ++count;
  if ((std::strcmp(type, "OA") == 0 || std::strcmp(type, "GPS") == 0) && count > 0) {
    xprintf("ZRP_AddRes too many %s: %d.\r\n", type, count);
    return;
  }
  Resource r;
  r.type = limited(type, kMaxType);
  r.idx = count;
  r.name = limited(name, kMaxText);
  r.desc = limited(desc, kMaxDesc);
  r.enable = enable;
  // If the list can't grow, nothing is added and keyResNum stays as it was.
  try {
    h->resources.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    xprintf("ZRP_AddRes malloc failed.\r\n");
    return;
  }
  // keyResNum counts IV resources only.
  if (is(h->resources.back().type, "IV")) ++h->keyResNum;
}

// ---- settings ----

void ZRP_SetVATransMode(hZRP h, int mode) {
  if (!h) {
    xprintf("ZRP_SetVATransMode invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetVATransMode: %d.\r\n", mode);
  // Any mode other than 1 or 2 is taken as adaptive, e.g. 0 or 7. An unchanged mode returns before
  // switching or writing the F_ST_TransmitMode value.
  const VATrans m = mode == 1 ? VATrans::Wired : mode == 2 ? VATrans::Wireless : VATrans::Adaptive;
  if (m == h->vaTransMode) return;
  config::switchVATransMode(h, m);
  config::writeConfig(h, 0, "F_ST_TransmitMode",
                      m == VATrans::Wired      ? "Wired"
                      : m == VATrans::Wireless ? "Wireless"
                                               : "Adaptive");
}

void ZRP_SetTalkTransMode(hZRP h, int mode) {
  if (!h) {
    xprintf("ZRP_SetTalkTransMode invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetTalkTransMode: %d.\r\n", mode);
  // Any mode other than 1 means UDP. The store is written only when the mode changes.
  const TalkTrans m = mode == 1 ? TalkTrans::TCP : TalkTrans::UDP;
  if (m == h->talkTransMode) return;
  h->talkTransMode = m;
  config::writeConfig(h, 0, "F_OA_TransmitMode", m == TalkTrans::TCP ? "TCP" : "UDP");
}

void ZRP_SetInitTransBitrate(hZRP h, int kbps) {
  if (!h) {
    xprintf("ZRP_SetInitTransBitrate invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetInitTransBitrate: %d.\r\n", kbps);
  // Stored in the tuning, which outlives each uploader, so it applies to later registrations as
  // well.
  h->uploadTuning.initTransBitrate = kbps;
}

void ZRP_SetAudioPriTime(hZRP h, int ms) {
  if (!h) {
    xprintf("ZRP_SetAudioPriTime invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetAudioPriTime: %d.\r\n", ms);
  // The audio priority time is kept as the tuning's videoTransDelay.
  h->uploadTuning.videoTransDelay = ms;
}

void ZRP_EnableVoiceDetect(hZRP h, int on) {
  if (!h) {
    xprintf("ZRP_EnableVoiceDetect invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_EnableVoiceDetect: %d.\r\n", on);
  h->enableVoiceDetect = on;
}

void ZRP_SetVoiceDetectThreshold(hZRP h, int threshold) {
  if (!h) {
    xprintf("ZRP_SetVoiceDetectThreshold invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetVoiceDetectThreshold: %d.\r\n", threshold);
  h->voiceDetectThreshold = threshold;
  // The detector takes the threshold scaled by 100, e.g. 5 becomes 500.
  voice::VoiceDetect_SetThreshold(h->media.detector.get(), threshold * 100);
}

void ZRP_SetAudioAlg(hZRP h, int alg) {
  if (!h) {
    xprintf("ZRP_SetAudioAlg invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetAudioAlg: %d.\r\n", alg);
  h->audioAlg = alg;
}

// ---- callback setters ----

#define ZRP_SETTER_PROLOGUE(name)                       \
  if (!h) {                                             \
    xprintf(name " invalid handle.\r\n");               \
    return;                                             \
  }                                                     \
  std::lock_guard<std::recursive_mutex> guard(h->lock); \
  xprintf(name ": user=%p.\r\n", user)

// Each setter replaces its user pointer and all its callbacks together under the lock, so a run
// step never sees a mix of old and new. A null function is stored as unset.
void ZRP_SetConfigCallback(hZRP h, void* user, ZRP_ReadConfigFun read, ZRP_WriteConfigFun write) {
  ZRP_SETTER_PROLOGUE("ZRP_SetConfigCallback");
  h->cb.configUser = user;
  h->cb.readConfig = read;
  h->cb.writeConfig = write;
}

void ZRP_SetControlCallback(hZRP h, void* user, ZRP_ControlFun control, ZRP_ControlFreeFun free) {
  ZRP_SETTER_PROLOGUE("ZRP_SetControlCallback");
  h->cb.controlUser = user;
  h->cb.control = control;
  h->cb.controlFree = free;
}

void ZRP_SetVideoCallback(hZRP h, void* user, ZRP_StartVideoFun start, ZRP_SetBitrateFrameRateFun set,
                          ZRP_RequestKeyFrameFun request) {
  ZRP_SETTER_PROLOGUE("ZRP_SetVideoCallback");
  h->cb.videoUser = user;
  h->cb.startVideo = start;
  h->cb.setBitrateFrameRate = set;
  h->cb.requestKeyFrame = request;
}

void ZRP_SetAudioCallback(hZRP h, void* user, ZRP_StartAudioFun start) {
  ZRP_SETTER_PROLOGUE("ZRP_SetAudioCallback");
  h->cb.audioUser = user;
  h->cb.startAudio = start;
}

void ZRP_SetGPSCallback(hZRP h, void* user, ZRP_StartGPSFun start) {
  ZRP_SETTER_PROLOGUE("ZRP_SetGPSCallback");
  h->cb.gpsUser = user;
  h->cb.startGPS = start;
}

void ZRP_SetReadAudioCallback(hZRP h, void* user, ZRP_StartReadAudioFun start) {
  ZRP_SETTER_PROLOGUE("ZRP_SetReadAudioCallback");
  h->cb.readAudioUser = user;
  h->cb.startReadAudio = start;
}

void ZRP_SetTalkCallback(hZRP h, void* user, ZRP_TalkDisconnectFun talk, ZRP_TalkDisconnectFun teamTalk) {
  ZRP_SETTER_PROLOGUE("ZRP_SetTalkCallback");
  h->cb.talkUser = user;
  h->cb.talkDisconnect = talk;
  h->cb.teamTalkDisconnect = teamTalk;
}

#undef ZRP_SETTER_PROLOGUE

// With a session in place, the function and context are handed to it first. If the session
// refuses, its code is returned and the stored hold and context keep their old values. Without a
// session they are only stored, for the session made later.
int ZRP_SetHoldFun(hZRP h, ZRP_HoldFun fun, void* context) {
  if (!h) {
    xprintf("ZRP_SetHoldFun invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_SetHoldFun: context=%p.\r\n", context);
  if (h->ms) {
    const int r = ms::MS_SetHoldFun(h->ms.get(), fun, context);
    if (r != 0) return r;
  }
  h->cb.holdContext = context;
  h->cb.hold = fun;
  return 0;
}

}  // extern "C"
