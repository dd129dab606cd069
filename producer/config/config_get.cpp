// The get handler: values and descriptions of the options, category and resource lists.
#include <strings.h>

#include <cstring>
#include <string>

#include "config.h"
#include "config_table.h"
#include "mymxml/mymxml.h"

namespace zrp::config {
namespace {

// Gives the text of the Type attribute; a value outside the four cases falls out of the switch and
// gets the empty string.
const char* type_name(OptType t) {
  switch (t) {
    case OptType::Bool:
      return "bool";
    case OptType::Int:
      return "int";
    case OptType::String:
      return "string";
    case OptType::Enum:
      return "enum";
  }
  return "";
}

// The current value: a text of the instance, or the stored value.
std::string current_value(Instance* in, const Option& o, int idx, bool english) {
  // Instance-backed sources answer from the instance's fields without touching the stored values.
  // Category depends only on producerId: 1 gives ENC (or its Chinese name), any other id gives
  // WENC.
  switch (o.source) {
    case Source::Model:
      return in->model;
    case Source::Category:
      if (english) return in->producerId == 1 ? "ENC" : "WENC";
      return in->producerId == 1 ? "有线编码器" : "无线编码器";
    case Source::SoftVer:
      return in->softVer;
    case Source::HardType:
      return in->hardType;
    case Source::HardVer:
      return in->hardVer;
    case Source::ProducerId:
      return in->producerIdText;
    case Source::DeviceId:
      return deviceIdText(in->devId);
    case Source::Stored:
      break;
  }
  // Only Source::Stored leaves the switch by break, so only stored options go through the read
  // callback under their resource index.
  return readConfig(in, idx, o.id);
}

// Attr in the order a configuration page reads it: Name, Setable, Type, then per type.
void describe(Instance* in, const Option& o, int idx, bool english, mxml_node_t* param, mxml_node_t* attr) {
  mymxmlSetNodeAttributeValue(attr, "Name", english ? o.en : o.zh);
  mymxmlSetNodeAttributeValuef(attr, "Setable", "%d", o.setable);
  mymxmlSetNodeAttributeValue(attr, "Type", type_name(o.type));
  // The attributes that follow Name, Setable and Type depend on the option's type; Bool adds none.
  switch (o.type) {
    case OptType::Int:
      if (o.unitEn) mymxmlSetNodeAttributeValue(attr, "Unit", english ? o.unitEn : o.unitZh);
      // Max is written only when the option declares one, while Min is always written for an Int.
      if (o.hasMax) mymxmlSetNodeAttributeValuef(attr, "Max", "%d", o.max);
      mymxmlSetNodeAttributeValuef(attr, "Min", "%d", o.min);
      break;
    case OptType::String:
      if (o.maxLen) mymxmlSetNodeAttributeValuef(attr, "MaxLen", "%d", o.maxLen);
      break;
    case OptType::Enum: {
      // An Enum always reports MaxLen 63 and lists its items under one its element; Chinese
      // answers give each item a Desc, English ones only the value.
      mymxmlSetNodeAttributeValue(attr, "MaxLen", "63");
      mxml_node_t* its = mxmlNewElement(attr, "its");
      for (const Item& item : o.items) {
        mxml_node_t* it = mxmlNewElement(its, "it");
        if (!english) mymxmlSetNodeAttributeValue(it, "Desc", item.zh);
        mymxmlSetNodeTextValue(it, item.value);
      }
      break;
    }
    case OptType::Bool:
      break;
  }
  // The value goes into param, not attr, and is written after the description, so an option's
  // answer fills both nodes.
  mymxmlSetNodeAttributeValue(param, "Value", current_value(in, o, idx, english).c_str());
}

// Writes one Category element per category of resType, each naming itself and listing its option
// ids as ID children.
void add_categories(const char* resType, bool english, mxml_node_t* param) {
  for (const Category& c : categories(resType)) {
    mxml_node_t* cat = mxmlNewElement(param, "Category");
    mymxmlSetNodeAttributeValue(cat, "ID", c.id);
    mymxmlSetNodeAttributeValue(cat, "Name", english ? c.en : c.zh);
    for (const char* id : c.ids) mymxmlSetNodeTextValue(mxmlNewElement(cat, "ID"), id);
  }
}

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

mxml_node_t* addStationList(Instance* in, mxml_node_t* parent) {
  mxml_node_t* station = mxmlNewElement(parent, "Station");
  if (!station) return nullptr;
  mymxmlSetNodeAttributeValue(station, "Name", in->station.name.c_str());
  mymxmlSetNodeAttributeValue(station, "Desc", in->station.desc.c_str());
  for (const Resource& r : in->resources) {
    mxml_node_t* res = mxmlNewElement(station, "Res");
    if (!res) return nullptr;
    mymxmlSetNodeAttributeValue(res, "Type", r.type.c_str());
    mymxmlSetNodeAttributeValuef(res, "Idx", "%d", r.idx);
    mymxmlSetNodeAttributeValue(res, "Name", r.name.c_str());
    mymxmlSetNodeAttributeValue(res, "Desc", r.desc.c_str());
    mymxmlSetNodeAttributeValuef(res, "Enable", "%d", r.enable);
    // Every listed resource is reported as usable.
    mymxmlSetNodeAttributeValue(res, "Usable", "1");
  }
  return station;
}

int onGetConfig(Instance* in, const char* lang, const char* resType, int idx, const char* optId, mxml_node_t* param,
                mxml_node_t* attr) {
  // Only "en", in any case, gives English; a null or any other lang gives Chinese.
  const bool english = lang && strcasecmp(lang, "en") == 0;
  // F_RES_Desc is answered before the resource type is checked, so any type that findResource
  // knows can be described.
  if (is(optId, "F_RES_Desc")) {
    const Resource* r = findResource(in, resType, idx);
    if (!r) return kNotSupported;
    mxml_node_t* res = mxmlNewElement(param, "Res");
    mymxmlSetNodeAttributeValue(res, "Name", r->name.c_str());
    mymxmlSetNodeAttributeValue(res, "Desc", r->desc.c_str());
    mymxmlSetNodeAttributeValuef(res, "Enable", "%d", r->enable);
    mymxmlSetNodeAttributeValue(res, "Usable", "1");
    return kOk;
  }
  // Every other option is answered only for the ST, IV and GPS types.
  if (!is(resType, "ST") && !is(resType, "IV") && !is(resType, "GPS")) return kNotSupported;
  if (is(optId, "F_RES_ConfigIDSets")) {
    add_categories(resType, english, param);
    return kOk;
  }
  // A station list that cannot be built turns into kNoAnswer rather than an empty answer.
  if (is(resType, "ST") && is(optId, "F_ST_ResDescSets")) return addStationList(in, param) ? kOk : kNoAnswer;
  if (is(resType, "IV") && is(optId, "F_IV_SupportedStreamNum")) {
    mymxmlSetNodeAttributeValue(param, "Value", "1");
    return kOk;
  }
  // An option the table does not list for this type is refused as not supported.
  const Option* o = findOption(resType, optId);
  if (!o) return kNotSupported;
  // Station options are stored under index 0.
  describe(in, *o, is(resType, "ST") ? 0 : idx, english, param, attr);
  return kOk;
}

}  // namespace zrp::config
