#pragma once
// The producer instance behind a hZRP handle, and the helpers its files share.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "push/media_state.h"
#include "upload/uploader.h"
#include "zrp/ZRP.h"

namespace zrp {

namespace ms {
struct MS;
void MS_Delete(MS* s);
// Owns a session: it ends (MS_Delete) when the instance lets go of it.
struct MsDelete {
  void operator()(MS* s) const { MS_Delete(s); }
};
}  // namespace ms

namespace mvs {
struct NetLogAnswer;
void NetLogAnswer_Delete(NetLogAnswer* a);
// Owns a held answer: its opening ends (and lets the channel go) with it.
struct NetLogAnswerDelete {
  void operator()(NetLogAnswer* a) const { NetLogAnswer_Delete(a); }
};
}  // namespace mvs

inline constexpr const char* kVersion = "v2.2021.06.08";
inline constexpr size_t kMaxText = 63;   // device texts, resource names, PUID
inline constexpr size_t kMaxAddr = 255;  // access-server address
inline constexpr size_t kMaxDesc = 255;  // resource descriptions
inline constexpr size_t kMaxType = 15;   // resource type texts
inline constexpr int kCryptXor = 3;      // every message the producer starts

enum class RunState : int { Created = 0, Registering = 1, Serving = 2 };

// Video/audio transport and talk transport, as the options name them.
enum class VATrans : int { Wired = 1, Wireless = 2, Adaptive = 3 };
enum class TalkTrans : int { TCP = 1, UDP = 2 };

// One resource of the device ("ST", "IV", "IA", "OA", "GPS" or any other type text).
struct Resource {
  std::string type;
  int idx = 0;
  std::string name;
  std::string desc;
  int enable = 0;
  // Encoder settings read at registration and changed by set requests.
  int bitrate = 0;
  int frameRate = 0;
  int enableAudio = 0;
  bool audioStarted = false;  // audio start callback fired for this IV input (index > 0)
  push::ResChannel chan;      // push-mode data channel
};

struct Callbacks {
  void* configUser = nullptr;
  ZRP_ReadConfigFun readConfig = nullptr;
  ZRP_WriteConfigFun writeConfig = nullptr;
  void* videoUser = nullptr;
  ZRP_StartVideoFun startVideo = nullptr;
  ZRP_SetBitrateFrameRateFun setBitrateFrameRate = nullptr;
  ZRP_RequestKeyFrameFun requestKeyFrame = nullptr;
  void* audioUser = nullptr;
  ZRP_StartAudioFun startAudio = nullptr;
  void* gpsUser = nullptr;
  ZRP_StartGPSFun startGPS = nullptr;
  void* readAudioUser = nullptr;
  ZRP_StartReadAudioFun startReadAudio = nullptr;
  void* talkUser = nullptr;
  ZRP_TalkDisconnectFun talkDisconnect = nullptr;
  ZRP_TalkDisconnectFun teamTalkDisconnect = nullptr;
  void* controlUser = nullptr;
  ZRP_ControlFun control = nullptr;
  ZRP_ControlFreeFun controlFree = nullptr;
  // Handed to the signalling session when it is made (and at once to one that exists).
  void* holdContext = nullptr;
  ZRP_HoldFun hold = nullptr;
};

struct Instance {
  // Lock discipline: `lock` guards every field below. Every export holds it for its whole
  // duration, and the callbacks run under it; the signalling session's own lock is taken
  // inside it, never the other way round. Recursive because an application callback
  // (cbReadConfig, cbWriteConfig, cbControl) may call ZRP_ReadConfigValue or
  // ZRP_SetConfigValue on the instance that called it, on the same thread.
  std::recursive_mutex lock;

  // Identity, given at creation.
  std::string pasAddr;
  uint16_t pasPort = 0;
  std::string puid;
  uint8_t pswHash[16] = {};
  int producerId = 0;
  std::string devId;
  std::string model;
  std::string softVer;
  std::string hardType;
  std::string hardVer;
  bool fixPASAddr = false;
  int keepAlive = -1;
  std::string producerIdText;  // "%05d"
  uint8_t producerPsw[64] = {};

  int keyResNum = 0;
  VATrans vaTransMode = VATrans::Adaptive;
  TalkTrans talkTransMode = TalkTrans::UDP;
  int enableVoiceDetect = 0;
  int voiceDetectThreshold = 0;
  int audioAlg = 0;

  RunState status = RunState::Created;
  std::unique_ptr<ms::MS, ms::MsDelete> ms;
  unsigned iRun = 0;
  unsigned iRecvResponse = 0;
  unsigned iRecvNotify = 0;

  Callbacks cb;

  Resource station;                 // type "ST", index 0
  std::vector<Resource> resources;  // in the order they were added

  int gpsSendCycle = 10;
  uint32_t gpsLastSent = 0;
  int teamSpeak = 1, teamPlay = 1, talkSpeak = 1, talkPlay = 1;
  bool audioStarted = false;  // audio start callback fired for index 0

  // The reliable-UDP sender's tuning of this producer: set by its console's tuning commands
  // and its uploader; kept across registrations, so declared before the uploader.
  upload::XRUTuning uploadTuning;
  // The producer's own uploader, from registration to deletion (null before).
  std::unique_ptr<upload::Uploader> uploader;
  push::MediaState media;  // push, call, talk and team-talk channels and their buffers
  // The answer to C_ST_StartNetLog while the network log channel opens (null otherwise).
  std::unique_ptr<mvs::NetLogAnswer, mvs::NetLogAnswerDelete> netLogAnswer;

  // Texts handed out by ZRP_ReadConfigValue and the computed F_IV_TextAdd default; each
  // stays valid until the next call into the instance.
  std::string textAddDefault;
  std::string readValue;
};

// The registered device id text: the first 8 characters, "-" and characters 9 and 10 when
// the id has 10 or more, else the id unchanged.
std::string deviceIdText(const std::string& devId);
// The record of that type and index (the station for "ST"), or null.
Resource* findResource(Instance* in, const char* type, int idx);

// Fires cbStartAudio for the input once: index 0 is marked on the instance, other
// indexes on their IV record.
void startAudioOnce(Instance* in, int idx);
// What the uploader is given of its producer: counts and the encoder callbacks.
upload::UploaderOwner uploaderOwner(Instance* in);

// The run step (zrp_run.cpp), lock held.
int runStep(Instance* in);
}  // namespace zrp

struct ZRPInstance : zrp::Instance {};
