// Client-mode queries of the access server: CusReq documents, no priority or EPID.
#include "skeleton.h"

namespace gw {

using namespace detail;

RequestPtr make_cas_request(const std::string& command, const std::string& child_name, const NameValueMap& attributes) {
  XmlElement* c = nullptr;
  XmlElementPtr root = build_cus_req(command, &c);
  // With no child name the attributes land on C; a child name that is not an XML name drops the
  // child and its attributes, still sending a bare C.
  if (child_name.empty())
    set_attrs(c, attributes);
  else if (xml_is_name(child_name.c_str()))  // never markup made from a name
    set_attrs(add_element(c, child_name.c_str()), attributes);
  return finish(kDstCas, std::string(), root);
}

RequestPtr make_query_puid_sets(const std::string& domain_road, int offset, int count) {
  // Keys are listed in the ascending order the map writes them in: Count, DomainRoad, Offset.
  return make_cas_request(
      "C_CAS_QueryPUIDSets", "PUIDSets",
      {{"Count", std::to_string(count)}, {"DomainRoad", domain_road}, {"Offset", std::to_string(offset)}});
}

RequestPtr make_query_puid_res(const std::vector<std::string>& puids) {
  XmlElement* c = nullptr;
  XmlElementPtr root = build_cus_req("C_CAS_QueryPUIDRes", &c);
  // One PUID element per entry, in the vector's order; an empty vector sends a C with no children.
  for (const std::string& puid : puids) add_element(c, "PUID")->set_text(puid.c_str());
  return finish(kDstCas, std::string(), root);
}

RequestPtr make_query_pu_group_node(int offset, int count) {
  return make_cas_request("C_CAS_QueryPUGroupNode", "PUGroup",
                          {{"Count", std::to_string(count)}, {"Offset", std::to_string(offset)}});
}

RequestPtr make_query_pu_group_resource(int offset, int count) {
  // Same PUGroup child as the node query; only the command name differs.
  return make_cas_request("C_CAS_QueryPUGroupResource", "PUGroup",
                          {{"Count", std::to_string(count)}, {"Offset", std::to_string(offset)}});
}

}  // namespace gw
