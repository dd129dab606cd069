// The six CAS queries.
#include "api/codes.h"
#include "api/replies.h"
#include "gwcommands/readers.h"
#include "gwcommands/xml_json.h"
#include "handlers/query_handlers.h"

namespace gw {

namespace {

// The device-mode stand-in for the access server's one group.
constexpr char kEcSystemGroup[] =
    "{\"$\":\"\",\"Index\":\"0\",\"Name\":\"Ec System\",\"RefreshTime\":\"0\","
    "\"RefreshInterval\":\"0\",\"Remark\":\"\"}";

// The array of the children of C's child `name`; [] when that child is missing.
int read_c_child_children(const std::string& text, const char* name, std::string& json) {
  // A parse failure is returned as the reader's code and json is left untouched.
  PlatformResponse rsp;
  int ret = parse_response(text, rsp);
  if (ret != 0) return ret;
  json = xml_children_to_json_text(rsp.c->get_child(name, 0));
  return 0;
}

int read_domain_road_sets(const std::string& text, std::string& json) {
  return read_c_child_children(text, "DomainRoadSets", json);
}

int read_puid_sets(const std::string& text, std::string& json) { return read_c_child_children(text, "PUIDSets", json); }

// C_EC_QueryPUIDRes: one device comes back as its PUID object, several as an array.
int read_ec_puid_res(const std::string& text, std::string& json) {
  // Example: a Param with exactly one child gives that child's PUID object; any other count of
  // children is converted as an array.
  return with_first_param(text, [&](const XmlElement* param) {
    json = param && param->child_count() == 1 ? xml_to_json_text(param->get_child("PUID", 0))
                                              : xml_children_to_json_text(param);
  });
}

}  // namespace

int CasQueryHandler::check_session(RequestOrigin& origin) const {
  int ret = session_origin(origin);
  if (ret != 0) return ret;
  // The session is checked first, so a missing session answers -1101 even in an unknown mode.
  switch (mode()) {
    case kModeClient:
    case kModePlatformUser:
    case kModeDevice:
      return 0;
    default:
      return kErrMode;
  }
}

int CasQueryHandler::refuse_plain_client() {
  // The error travels in the body and start returns 0, so nothing is queued.
  reply_body(late_error_body(-1));
  return 0;
}

int CasQueryHandler::make_reply(PlatformRequest& request, int& reply_kind, std::string& body) {
  switch (mode()) {
    case kModeClient:
      // Mode 0 reads no answer and gives -1; unknown modes give kErrMode, as check_session does.
      return -1;
    case kModePlatformUser:
    case kModeDevice:
      return PlatformHandler::make_reply(request, reply_kind, body);
    default:
      return kErrMode;
  }
}

Handler::AnswerConverter CasQueryHandler::converter() const {
  // The mode is read when the converter is made, not when the answer arrives.
  if (mode() == kModePlatformUser || mode() == kModeDevice) return PlatformHandler::converter();
  return {};
}

int Handler_C_CAS_QueryDomainRoad::start(const RequestParams& params) {
  // No parameters are read, so the reader's result is 0 and only session and mode decide; only the
  // EC request carries the origin.
  return ask(
      ParamReader(params), [] { return make_cas_request("C_CAS_QueryDomainRoad", "", {}); }, read_domain_road_sets,
      [](const RequestOrigin& origin) { return make_ec_request(origin, "C_EC_QuerySubDomainRoad", {}); },
      read_ec_domain_roads);
}

int Handler_C_CAS_QueryPUIDRes::start(const RequestParams& params) {
  std::string road, puid;
  ParamReader args(params);
  // doMainRoad is optional and reaches only the EC request; puid is required by both.
  args.opt_str("doMainRoad", road).str("puid", puid);
  return ask(
      args, [&] { return make_query_puid_res({puid}); }, read_generic_reply,
      [&](const RequestOrigin& origin) { return make_ec_query_puid_res(origin, road, {puid}); }, read_ec_puid_res);
}

int Handler_C_CAS_QueryPUIDSets::start(const RequestParams& params) {
  std::string road;
  int offset = 0, count = 0;
  ParamReader args(params);
  // Both services get offset and count; the EC builder takes the road after them.
  args.opt_str("doMainRoad", road).num("offset", offset).num("count", count);
  return ask(
      args, [&] { return make_query_puid_sets(road, offset, count); }, read_puid_sets,
      [&](const RequestOrigin& origin) { return make_ec_query_user_devices(origin, offset, count, road); },
      read_ec_user_devices);
}

int Handler_C_CAS_QueryPUGroupInfo::start(const RequestParams&) {
  RequestOrigin origin;
  // This query skips ask because the device mode answers from a fixed group without any request.
  int ret = check_session(origin);
  if (ret != 0) return ret;
  switch (mode()) {
    case kModePlatformUser:
      // The platform user's request takes no origin and its answer is read by read_generic_reply.
      return send(make_cas_request("C_CAS_QueryPUGroupInfo", "", {}), read_generic_reply);
    case kModeDevice:
      // The enterprise service has no groups of its own to ask for.
      reply_body(kEcSystemGroup);
      return 0;
    default:
      // Only mode 0 reaches here, since check_session has already refused unknown modes.
      return refuse_plain_client();
  }
}

int Handler_C_CAS_QueryPUGroupNode::start(const RequestParams& params) {
  std::string road;
  int offset = 0, count = 0, group_mode = 0;
  ParamReader args(params);
  // mode is optional and stays 0 when absent; like road, it reaches only the EC request.
  args.opt_str("doMainRoad", road).num("offset", offset).num("count", count).opt_num("mode", group_mode);
  return ask(
      args, [&] { return make_query_pu_group_node(offset, count); }, read_generic_reply,
      [&](const RequestOrigin& origin) { return make_ec_query_device_group(origin, road, offset, count, group_mode); },
      read_ec_device_groups);
}

int Handler_C_CAS_QueryPUGroupResource::start(const RequestParams& params) {
  std::string road;
  int offset = 0, count = 0;
  ParamReader args(params);
  args.opt_str("doMainRoad", road).num("offset", offset).num("count", count);
  // The CAS builder takes no road; the road goes only to the EC request.
  return ask(
      args, [&] { return make_query_pu_group_resource(offset, count); }, read_generic_reply,
      [&](const RequestOrigin& origin) { return make_ec_query_device_group_resource(origin, road, offset, count); },
      read_ec_group_resources);
}

}  // namespace gw
