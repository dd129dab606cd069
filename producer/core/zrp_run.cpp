// The run step: registration through the signalling session, start-up settings, the
// station report, then serving the platform's requests.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/config_table.h"
#include "console/console.h"
#include "instance.h"
#include "ms/ms.h"
#include "mvs/request_service.h"
#include "mymxml/mymxml.h"
#include "upload/uploader.h"
#include "values.h"
#include "yst/ystlog.h"

namespace zrp {
namespace {

// A video input's number from the application's store, checked as the platform's set
// requests are: a value outside the option's range (a bitrate of -1 once divided by zero
// in the rate control) or not a number is logged and the built-in default used.
std::string storedVideoValue(Instance* in, int idx, const char* optId) {
  std::string value = config::readConfig(in, idx, optId);
  const config::Option* o = config::findOption("IV", optId);
  // Unknown options, and options that are not integers, are passed through without a range check.
  if (!o || o->type != config::OptType::Int) return value;
  long number = 0;
  // Example: a stored F_IV_BitRate of "abc", or a value outside min..max, fails this check, and
  // the option's built-in default replaces it.
  if (strictInt(value.c_str(), o->min, o->max, &number)) return value;
  const char* fallback = config::builtInDefault(optId);
  xprintf("ZRP_Run IV %d stored %s out of range %d..%d: %s, %s used.\r\n", idx, optId, o->min, o->max, value.c_str(),
          fallback);
  return fallback;
}

int create_session(Instance* in) {
  // This runs only in the Created state. On success it returns 1 (in progress), so the caller
  // steps again and the next step polls the connection.
  const std::string devId = deviceIdText(in->devId);
  ms::CreateArgs a;
  a.addr = in->pasAddr.c_str();
  a.port = in->pasPort;
  a.pswHash = in->pswHash;
  a.puid = in->puid.c_str();
  a.servPort = 0;
  a.host = nullptr;
  a.producerId = in->producerIdText.c_str();
  a.producerPsw = in->producerPsw;
  a.keyResNum = in->keyResNum;
  a.devId = devId.c_str();
  // Producer id 1 registers as ENC; every other id registers as WENC.
  a.type = in->producerId == 1 ? "ENC" : "WENC";
  a.model = in->model.c_str();
  a.hardType = in->hardType.c_str();
  a.hardVer = in->hardVer.c_str();
  a.softVer = in->softVer.c_str();
  a.fixAddr = in->fixPASAddr;
  a.keepAlive = in->keepAlive;
  in->ms.reset(ms::MS_Create(a));
  if (!in->ms) {
    xprintf("ZRP_Run MS_Create failed.\r\n");
    return -5;
  }
  // The hold function is attached right after creation, so everything the session holds is charged
  // from the start.
  ms::MS_SetHoldFun(in->ms.get(), in->cb.hold, in->cb.holdContext);
  // The state changes only once the session exists. After a -5 failure the instance stays Created,
  // and the next step tries to create the session again.
  in->status = RunState::Registering;
  return 1;
}

// The resource list, once, as a report (message type 4).
int send_report(Instance* in) {
  mymxmlDoc* doc = mymxmlNew("1.0");
  // Each step runs only if the previous one succeeded. Any null leaves res or param null, and the
  // whole build fails with -4.
  mxml_node_t* res = doc ? mymxmlSetAttributeValue(doc, "/M", "Type", "ComRpt") : nullptr;
  res = res ? mymxmlSetAttributeValue(doc, "/M/Res", "Type", "ST") : nullptr;
  if (res) {
    mymxmlSetNodeAttributeValue(res, "Idx", "0");
    mymxmlSetNodeAttributeValue(res, "OptID", "F_ST_ResDescSets");
  }
  mxml_node_t* param = res ? mxmlNewElement(res, "Param") : nullptr;
  if (!param || !config::addStationList(in, param)) {
    xprintf("SendReport mymxmlNew failed.\r\n");
    mymxmlDelete(doc);
    return -4;
  }
  char* text = mymxmlSaveAllocString(doc);
  // The document is deleted as soon as it is serialized. The text itself is released with
  // std::free once the send returns.
  mymxmlDelete(doc);
  if (!text) {
    xprintf("SendReport mymxmlSaveAllocString failed.\r\n");
    return -4;
  }
  xlprintf("up_msg", "SendReport:\r\n%s\r\n", text);
  const int r = ms::MS_SendReport(in->ms.get(), text, static_cast<int>(std::strlen(text) + 1), kCryptXor);
  std::free(text);
  // Results are mapped as in the send calls: a session error minus 100, 1 as -3 (send list
  // overflow), anything else unexpected as -1.
  if (r < 0) return r - 100;
  if (r == 1) return -3;
  return r == 0 ? 0 : -1;
}

// The session is registered: uploader, transports, encoder settings, station report.
int on_registered(Instance* in) {
  // This runs in the step where the session first reports it is connected, while the state is
  // still Registering.
  in->uploader = upload::Uploader_Init(uploaderOwner(in));
  if (!in->uploader) {
    xprintf("ZRP_Run Uploader_Init failed: %d.\r\n", -1);
    return -13;
  }
  upload::Uploader* u = in->uploader.get();
  upload::Uploader_SetPUID(u, in->puid.c_str());
  in->vaTransMode = config::parseVATrans(config::readConfig(in, 0, "F_ST_TransmitMode"));
  in->talkTransMode = config::parseTalkTrans(config::readConfig(in, 0, "F_OA_TransmitMode"));
  upload::Uploader_SetUploadMode(u, static_cast<int>(in->vaTransMode));
  for (Resource& r : in->resources) {
    if (r.type != "IV") continue;
    // Bitrate and frame rate are range-checked before leadingInt parses them. The audio flag is
    // read as stored.
    const std::string bitrate = storedVideoValue(in, r.idx, "F_IV_BitRate");
    const std::string frameRate = storedVideoValue(in, r.idx, "F_IV_FrameRate");
    const std::string audio = config::readConfig(in, r.idx, "F_IA_EnableAudio");
    r.bitrate = leadingInt(bitrate);
    r.frameRate = leadingInt(frameRate);
    r.enableAudio = leadingInt(audio);
    upload::Uploader_SetABRPriority(u, r.idx, storedVideoValue(in, r.idx, "F_IV_ABRPriority").c_str());
    upload::Uploader_SetTargetBitrate(u, r.idx, bitrate.c_str());
    upload::Uploader_SetTargetFrameRate(u, r.idx, frameRate.c_str());
    upload::Uploader_SetEnableAudio(u, r.idx, audio.c_str());
  }
  const int r = send_report(in);
  if (r != 0) {
    xprintf("ZRP_Run SendReport failed: %d.\r\n", r);
    // After a failed report the uploader is dropped and the state stays Registering. The next step
    // that sees the session connected runs this whole setup again.
    in->uploader.reset();
    return r;
  }
  // Serving is reached only after the report is sent. The send calls and the poll information
  // depend on this state.
  in->status = RunState::Serving;
  return 0;
}

int serve(Instance* in) {
  // The uploader's timer runs on every serving step, before the session does its own work.
  upload::Uploader_Timer(in->uploader.get());
  const int r = ms::MS_Run(in->ms.get());
  if (r < 0) {
    xprintf("ZRP_Run MS_Run failed: %d.\r\n", r);
    return r - 100;
  }
  // A positive result from the session run is unexpected and becomes -1.
  if (r != 0) return -1;
  // Once the session step succeeds, the platform's requests are handled, and that result becomes
  // the step's result.
  return mvs::MVS_Run(in);
}

}  // namespace

int runStep(Instance* in) {
  ++in->iRun;
  // Console commands are carried out at the start of every step, whatever the state.
  console::doCommand(in);
  switch (in->status) {
    case RunState::Created:
      return create_session(in);
    case RunState::Registering: {
      const int r = ms::MS_GetConnectStatus(in->ms.get());
      if (r < 0) {
        xprintf("ZRP_Run MS_GetConnectStatus failed: %d.\r\n", r);
        return r - 100;
      }
      // Results 1 and 2 mean the session is still connecting, so the step reports 1 (in progress).
      if (r == 1 || r == 2) return 1;
      if (r != 0) {
        xprintf("ZRP_Run MS_GetConnectStatus unexpected: %d.\r\n", r);
        return -1;
      }
      // Setup failures are returned as they are. On success, the first serving step runs in this
      // same call.
      if (const int e = on_registered(in)) return e;
      return serve(in);
    }
    case RunState::Serving:
      return serve(in);
  }
  // Any state outside the three handled above is refused with -6.
  xprintf("ZRP_Run unknown status: %d.\r\n", static_cast<int>(in->status));
  return -6;
}

}  // namespace zrp

extern "C" int ZRP_Run(hZRP h) {
  if (!h) {
    xprintf("ZRP_Run invalid handle.\r\n");
    return -2;
  }
  // Callbacks reached from this step run under this lock on the caller's thread.
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  return zrp::runStep(h);
}
