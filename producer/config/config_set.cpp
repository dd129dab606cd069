// The set handler: checks, immediate effects and storage of option values; resource names
// with their E_RES_DescChanged event.
#include <cstring>
#include <ctime>
#include <string>

#include "config.h"
#include "config_table.h"
#include "core/values.h"
#include "ms/ms.h"
#include "mymxml/mymxml.h"
#include "push/push.h"
#include "text/xml_escape.h"
#include "upload/uploader.h"
#include "yst/ystlog.h"

namespace zrp::config {
namespace {

// The send cycle announces no maximum; a day keeps the GPS timer meaningful.
constexpr long kMaxSendCycle = 86400;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// E_RES_DescChanged, line by line as the platform expects it; values escaped, never cut.
void send_desc_event(Instance* in, const Resource& r) {
  const std::string name = text::xml_escape(r.name);
  const std::string desc = text::xml_escape(r.desc);
  std::string ev;
  ev += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  ev += "<M Type=\"Event\">\r\n";
  ev += "\t<E ID=\"E_RES_DescChanged\" Time=\"" + std::to_string(static_cast<long long>(std::time(nullptr))) +
        "\" Ignore=\"1\" Level=\"Notify\">\r\n";
  ev += "\t\t<Src Type=\"201\" ID=\"" + text::xml_escape(in->puid) + "\">\r\n";
  ev += "\t\t\t<Res Type=\"" + text::xml_escape(r.type) + "\" Idx=\"" + std::to_string(r.idx) + "\" Name=\"" + name +
        "\" Desc=\"" + desc + "\" />\r\n";
  ev += "\t\t</Src>\r\n";
  ev += "\t\t<Desc PUName=\"" + text::xml_escape(in->station.name) + "\" PUDesc=\"" +
        text::xml_escape(in->station.desc) + "\" Name=\"" + name + "\" Desc=\"" + desc + "\" Enable=\"" +
        std::to_string(r.enable) + "\"/>\r\n";
  ev += "\t</E>\r\n";
  ev += "</M>\r\n";
  if (!in->ms.get()) {
    xprintf("SendDescChangedEvent not registered: dropped.\r\n");
    return;
  }
  const int rc = ms::MS_SendNotify(in->ms.get(), ev.c_str(), static_cast<int>(ev.size() + 1), kCryptXor);
  if (rc != 0) xprintf("SendDescChangedEvent MS_SendNotify failed: %d.\r\n", rc);
}

int set_desc(Instance* in, const char* resType, int idx, mxml_node_t* param) {
  Resource* r = findResource(in, resType, idx);
  if (!r) return kNotSupported;
  mxml_node_t* res = param ? mxmlFindElement(param, param, "Res", nullptr, nullptr, MXML_DESCEND_FIRST) : nullptr;
  const char* name = res ? mxmlElementGetAttr(res, "Name") : nullptr;
  const char* desc = res ? mxmlElementGetAttr(res, "Desc") : nullptr;
  const char* enable = res ? mxmlElementGetAttr(res, "Enable") : nullptr;
  if (!name) name = "Default";
  if (!desc) desc = "Default";
  if (!enable) enable = "1";
  // Values too long for the record, or on several lines, are refused rather than cut: a
  // name cut inside a UTF-8 character would spoil every document that carries it.
  long en = 0;
  if (std::strlen(name) > kMaxText || !oneLine(name) || std::strlen(desc) > kMaxDesc || !oneLine(desc) ||
      !strictInt(enable, -0x7FFFFFFF, 0x7FFFFFFF, &en))
    return kOutOfRange;
  r->name = name;
  r->desc = desc;
  r->enable = static_cast<int>(en);
  const std::string prefix = r->type + "_" + std::to_string(r->idx) + "_";
  writeKey(in, prefix + "Name", name);
  writeKey(in, prefix + "Desc", desc);
  writeKey(in, prefix + "Enable", enable);
  send_desc_event(in, *r);
  return kOk;
}

// The value against the option's type and range: 0 or 1001.
int check(const Option& o, const char* value, long* number) {
  switch (o.type) {
    case OptType::Int:
      return strictInt(value, o.min, o.hasMax ? o.max : kMaxSendCycle, number) ? kOk : kOutOfRange;
    case OptType::Bool:
      return strictInt(value, 0, 1, number) ? kOk : kOutOfRange;
    case OptType::Enum:
      for (const Item& item : o.items)
        if (is(item.value, value)) return kOk;
      return kOutOfRange;
    case OptType::String:
      return std::strlen(value) <= static_cast<size_t>(o.maxLen) && oneLine(value) ? kOk : kOutOfRange;
  }
  return kOutOfRange;
}

// What a value does at once, before it is stored: 0 to store it, -1 to answer 0 without
// storing (nothing changes), or the uploader's code.
int apply(Instance* in, const char* resType, int idx, const char* optId, const char* value, long v) {
  if (is(resType, "ST")) {
    if (is(optId, "F_ST_TransmitMode")) {
      const VATrans mode = parseVATrans(value);
      if (mode == in->vaTransMode) return -1;
      switchVATransMode(in, mode);
    } else if (is(optId, "F_OA_TransmitMode")) {
      const TalkTrans mode = parseTalkTrans(value);
      if (mode == in->talkTransMode) return -1;
      in->talkTransMode = mode;
    }
    return 0;
  }
  if (is(resType, "GPS")) {
    in->gpsSendCycle = static_cast<int>(v);
    return 0;
  }
  Resource* r = findResource(in, resType, idx);
  const bool bitrate = is(optId, "F_IV_BitRate");
  if (bitrate || is(optId, "F_IV_FrameRate")) {
    int rc;
    if (bitrate) {
      r->bitrate = static_cast<int>(v);
      rc = upload::Uploader_SetTargetBitrate(in->uploader.get(), idx, value);
    } else {
      r->frameRate = static_cast<int>(v);
      rc = upload::Uploader_SetTargetFrameRate(in->uploader.get(), idx, value);
    }
    if (rc != 0) return rc;
    // Under Adaptive transport the uploader's rate control sets the encoder.
    if (in->vaTransMode != VATrans::Adaptive && in->cb.setBitrateFrameRate)
      in->cb.setBitrateFrameRate(in->cb.videoUser, idx, r->bitrate, r->frameRate);
    return 0;
  }
  if (is(optId, "F_IV_ABRPriority")) return upload::Uploader_SetABRPriority(in->uploader.get(), idx, value);
  if (is(optId, "F_IA_EnableAudio")) {
    r->enableAudio = static_cast<int>(v);
    return upload::Uploader_SetEnableAudio(in->uploader.get(), idx, value);
  }
  return 0;
}

}  // namespace

VATrans parseVATrans(const std::string& text) {
  if (text == "Wired") return VATrans::Wired;
  if (text == "Wireless") return VATrans::Wireless;
  return VATrans::Adaptive;
}

TalkTrans parseTalkTrans(const std::string& text) { return text == "TCP" ? TalkTrans::TCP : TalkTrans::UDP; }

void switchVATransMode(Instance* in, VATrans mode) {
  // Wired media travel on data channels, the others through the uploader: what the old
  // transport carried ends.
  if (in->vaTransMode == VATrans::Wired) push::closeIvChannels(in);
  if (in->vaTransMode != VATrans::Wired) upload::Uploader_DeleteAllStreams(in->uploader.get());
  upload::Uploader_SetUploadMode(in->uploader.get(), static_cast<int>(mode));
  in->vaTransMode = mode;
}

int onSetConfig(Instance* in, const char* resType, int idx, const char* optId, mxml_node_t* param) {
  if (!is(resType, "ST") && !findResource(in, resType, idx)) return kNoResource;
  if (is(optId, "F_RES_Desc")) return set_desc(in, resType, idx, param);
  const char* value = param ? mxmlElementGetAttr(param, "Value") : nullptr;
  if (!value) return kMissing;
  const Option* o = findOption(resType, optId);
  if (!o || (o->type == OptType::String && !o->setable)) return kNotSupported;
  long v = 0;
  if (int rc = check(*o, value, &v)) return rc;
  const int rc = apply(in, resType, idx, optId, value, v);
  if (rc == -1) return kOk;
  if (rc != 0) return rc;
  writeConfig(in, is(resType, "ST") ? 0 : idx, optId, value);
  return kOk;
}

}  // namespace zrp::config
