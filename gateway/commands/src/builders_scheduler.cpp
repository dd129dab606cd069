// Scheduler commands (destination 5): media relay addresses, tokens and device channels.
#include "skeleton.h"

namespace gw {

using namespace detail;

namespace {

// <Res OType="201" OID Type Idx> naming the device resource the scheduler works on.
XmlElement* add_device_object(XmlElement* root, const std::string& puid, const std::string& type, int idx) {
  // Each call appends a new OSets under the root, so every scheduler builder calls it once.
  XmlElement* res = add_element(add_osets(root), "Res");
  res->add_attribute("OType", "201");
  set_attr(res, "OID", puid);
  set_attr(res, "Type", type);
  set_attr(res, "Idx", idx);
  return res;
}

}  // namespace

// The stream value reaches com_req unchanged, so -1 leaves Stream out. TransMode is always AUTO.
RequestPtr make_start_stream(const RequestOrigin& origin, const std::string& puid, const std::string& res_type, int idx,
                             int stream) {
  XmlElement* param = new_param();
  param->add_attribute("TransMode", "AUTO");
  XmlElementPtr root = com_req(origin, "ST", 0, "C_SCHEDULER_StartStream", param, stream);
  add_device_object(root.get(), puid, res_type, idx);
  return finish(kDstScheduler, std::string(), root);
}

// Talk always names the OA resource at index 0, and stream 0 writes Stream="0".
RequestPtr make_start_talk(const RequestOrigin& origin, const std::string& puid) {
  XmlElementPtr root = com_req(origin, "ST", 0, "C_SCHEDULER_StartTalk", nullptr, 0);
  add_device_object(root.get(), puid, "OA", 0);
  return finish(kDstScheduler, std::string(), root);
}

RequestPtr make_request_token_pair(const RequestOrigin& origin) {
  return finish(kDstScheduler, std::string(), com_req(origin, "ST", 0, "C_SCHEDULER_RequestTokenPair", nullptr, 0));
}

// Wraps another command. The outer Res carries C_SCHEDULER_OpenChannel, while inner_command
// becomes the OptID of the SG object with CType C. params become attributes of the Param under
// that object.
RequestPtr make_open_channel(const RequestOrigin& origin, const std::string& puid, const std::string& inner_command,
                             const NameValueMap& params) {
  XmlElementPtr root = com_req(origin, "ST", 0, "C_SCHEDULER_OpenChannel", nullptr, 0);
  XmlElement* res = add_device_object(root.get(), puid, "SG", 0);
  res->add_attribute("CType", "C");
  set_attr(res, "OptID", inner_command);
  set_attrs(add_element(res, "Param"), params);
  return finish(kDstScheduler, std::string(), root);
}

}  // namespace gw
