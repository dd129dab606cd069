// The instance report of the console ("report zrp"): one line per field, "name: value.".
// The password hash and the producer password are left out; tokens are masked.
#include <string>

#include "console.h"
#include "push/media_state.h"

namespace zrp::console {
namespace {

// Each helper prints one report line as "name: value." ending in CRLF: p shows an address, d a
// number widened to long, s a text.
void p(const char* name, const void* v) { nprintf("%s: %p.\r\n", name, v); }
void d(const char* name, long v) { nprintf("%s: %ld.\r\n", name, v); }
void s(const char* name, const std::string& v) { nprintf("%s: %s.\r\n", name, v.c_str()); }
// A media token: whether there is one, never its value.
void token(const char* name, const std::string& v) { nprintf("%s: %s.\r\n", name, v.empty() ? "" : "***"); }
// Prints a callback's address; the cast turns the function pointer into a data pointer so that %p
// can take it, and an unset callback prints as a null pointer.
template <typename F>
void fn(const char* name, F f) {
  nprintf("%s: %p.\r\n", name, reinterpret_cast<const void*>(f));
}
void blank() { nprintf("\r\n"); }

// Prints one resource with every field name put behind prefix, e.g. prefix "resStation." gives
// "resStation.szName". With all false, as for the station, the audio frame number is left out and
// printing stops after the height, so the encoder settings are skipped.
void resource(const char* prefix, const Resource& r, bool all) {
  const auto name = [&](const char* field) { return std::string(prefix) + field; };
  s(name("szType").c_str(), r.type);
  d(name("iIdx").c_str(), r.idx);
  s(name("szName").c_str(), r.name);
  s(name("szDesc").c_str(), r.desc);
  d(name("bEnable").c_str(), r.enable);
  p(name("hWBT").c_str(), r.chan.wbt.get());
  d(name("bWBTOK").c_str(), r.chan.ok ? 1 : 0);
  d(name("usFrameNO").c_str(), r.chan.frameNo);
  if (all) d(name("usFrameNOAudio").c_str(), r.chan.frameNoAudio);
  d(name("iWidth").c_str(), r.chan.width);
  d(name("iHeight").c_str(), r.chan.height);
  if (!all) return;
  d(name("iBitrate").c_str(), r.bitrate);
  d(name("iFrameRate").c_str(), r.frameRate);
  d(name("bEnableAudio").c_str(), r.enableAudio);
}

// Prints the three fields of a call or talk slot under the names the caller gives, so the same
// code serves call, talk and team talk.
void talk(const char* handle, const char* ok, const char* frameNo, const push::TalkSlot& t) {
  p(handle, t.wbt.get());
  d(ok, t.ok ? 1 : 0);
  d(frameNo, t.frameNo);
}

}  // namespace

// Reads the instance without taking its lock itself. Boolean fields print as 1 or 0 and the enums
// as their numbers, e.g. an adaptive transport shows as 3.
void report(Instance* in) {
  p("hZRP", in);
  s("szPASAddr", in->pasAddr);
  d("usPASPort", in->pasPort);
  s("szPUID", in->puid);
  d("iProducerID", in->producerId);
  s("szDevID", in->devId);
  s("szModel", in->model);
  s("szSoftVer", in->softVer);
  s("szHardType", in->hardType);
  s("szHardVer", in->hardVer);
  d("bFixPASAddr", in->fixPASAddr ? 1 : 0);
  blank();
  d("iKeyResNum", in->keyResNum);
  d("iVATransMode", static_cast<int>(in->vaTransMode));
  d("iTalkTransMode", static_cast<int>(in->talkTransMode));
  d("iAudioAlg", in->audioAlg);
  s("szProducerID", in->producerIdText);
  d("iStatus", static_cast<int>(in->status));
  p("hMS", in->ms.get());
  d("iRun", static_cast<long>(in->iRun));
  d("iRecvResponse", static_cast<long>(in->iRecvResponse));
  d("iRecvNotify", static_cast<long>(in->iRecvNotify));
  push::MediaState& m = in->media;
  d("iWriteVideoFrame", static_cast<long>(m.writeVideoFrame));
  d("iWriteAudioFrame", static_cast<long>(m.writeAudioFrame));
  d("iWriteGPSFrame", static_cast<long>(m.writeGPSFrame));
  d("iReadAudioFrame", static_cast<long>(m.readAudioFrame));
  blank();
  const Callbacks& cb = in->cb;
  p("hConfigUser", cb.configUser);
  fn("cbReadConfig", cb.readConfig);
  fn("cbWriteConfig", cb.writeConfig);
  p("hVideoUser", cb.videoUser);
  fn("cbStartVideo", cb.startVideo);
  fn("cbSetBitrateFrameRate", cb.setBitrateFrameRate);
  p("hAudioUser", cb.audioUser);
  fn("cbStartAudio", cb.startAudio);
  p("hGPSUser", cb.gpsUser);
  fn("cbStartGPS", cb.startGPS);
  p("hReadAudioUser", cb.readAudioUser);
  fn("cbStartReadAudio", cb.startReadAudio);
  p("hTalkUser", cb.talkUser);
  fn("cbTalkDisconnect", cb.talkDisconnect);
  fn("cbTeamTalkDisconnect", cb.teamTalkDisconnect);
  blank();
  talk("hWBTCall", "bWBTCallOK", "usFrameNOCall", m.call);
  talk("hWBTTalk", "bWBTTalkOK", "usFrameNOTalk", m.talk);
  talk("hWBTTeamTalk", "bWBTTeamTalkOK", "usFrameNOTeamTalk", m.teamTalk);
  token("szTeamTalkToken", m.teamTalkToken);
  blank();
  d("bAudioStarted", in->audioStarted ? 1 : 0);
  d("bReadAudioStarted", m.readAudioStarted ? 1 : 0);
  // An empty video buffer prints as a null address rather than whatever data() gives for an empty
  // vector.
  p("binBuffer", m.videoBuffer.empty() ? nullptr : m.videoBuffer.data());
  // Audio is packed per input here; the report shows the packer of input 0.
  const auto packer = m.packers.find(0);
  const push::AudioPacker* audio = packer == m.packers.end() ? nullptr : &packer->second;
  // Both lines print the same packer address. With no packer for input 0 they print null, and the
  // two counts below print 0.
  p("binAudioBuffer", audio);
  p("bscAudio", audio);
  d("iFrameCnt", audio ? audio->frameCount() : 0);
  d("iMaxFrameCnt", audio ? audio->maxCount() : 0);
  p("binReadAudioBuffer", m.reader.buffer());
  p("bspAudio", &m.reader);
  d("u16AlgFrmNum", m.reader.framesLeft());
  d("u16BlockAlign", m.reader.blockAlign());
  blank();
  resource("resStation.", in->station, false);
  blank();
  // Each added resource is numbered from 0 in list order, with its fields indented by a tab under
  // the number.
  int position = 0;
  for (const Resource& r : in->resources) {
    nprintf("%d:\r\n", position++);
    resource("\t", r, true);
  }
}

}  // namespace zrp::console
