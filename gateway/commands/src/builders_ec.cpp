// Queries of the enterprise service (destination 24), sent in device-mode logins.
#include "skeleton.h"

namespace gw {

using namespace detail;

// The common path for the EC queries. Each map entry becomes a Param attribute, and entries whose
// names are not XML names are dropped by set_attrs. The request goes to kDstEc with no destination
// id.
RequestPtr make_ec_request(const RequestOrigin& origin, const std::string& command, const NameValueMap& params) {
  XmlElement* param = new_param();
  set_attrs(param, params);
  return finish(kDstEc, std::string(), com_req(origin, "ST", 0, command, param, -1));
}

// Offset and count are sent as decimal text through std::to_string.
RequestPtr make_ec_query_user_devices(const RequestOrigin& origin, int offset, int count,
                                      const std::string& domain_road) {
  return make_ec_request(
      origin, "C_EC_QueryUserDevices",
      {{"Count", std::to_string(count)}, {"DomainRoad", domain_road}, {"Offset", std::to_string(offset)}});
}

RequestPtr make_ec_query_device_group(const RequestOrigin& origin, const std::string& domain_road, int offset,
                                      int count, int mode) {
  return make_ec_request(origin, "C_EC_QueryDeviceGroup",
                         {{"Count", std::to_string(count)},
                          {"DomainRoad", domain_road},
                          {"Mode", std::to_string(mode)},
                          {"Offset", std::to_string(offset)}});
}

// Asks for the resources of one device group, paged by offset and count.
RequestPtr make_ec_query_device_group_resource(const RequestOrigin& origin, const std::string& domain_road, int offset,
                                               int count) {
  // The service knows the command by this spelling.
  return make_ec_request(
      origin, "C_EC_QueryDeviceGroupResouce",
      {{"Count", std::to_string(count)}, {"DomainRoad", domain_road}, {"Offset", std::to_string(offset)}});
}

// Builds Param directly instead of using make_ec_request, because each PUID is a repeated child
// element rather than an attribute. The attribute is spelled doMainRoad here, not DomainRoad.
RequestPtr make_ec_query_puid_res(const RequestOrigin& origin, const std::string& domain_road,
                                  const std::vector<std::string>& puids) {
  XmlElement* param = new_param();
  set_attr(param, "doMainRoad", domain_road);
  for (const std::string& puid : puids) add_element(param, "PUID")->set_text(puid.c_str());
  return finish(kDstEc, std::string(), com_req(origin, "ST", 0, "C_EC_QueryPUIDRes", param, -1));
}

}  // namespace gw
