/*
 * Builds the XML tree that every builder fills in. build_com_req and build_cus_req create an M
 * root holding one C element. add_res hangs a Res carrying the command as OptID under C. The
 * detail helpers add elements and attributes, and finish serialises the tree into a
 * PlatformRequest with its destination. Builders call com_req first, may then append OSets under
 * the root, and call finish last; finish captures the tree as it stands at that moment.
 */
#include "skeleton.h"

namespace gw {

XmlElementPtr build_cus_req(const std::string& command, XmlElement** c) {
  XmlElementPtr root(xml_new_element("M"));
  root->add_attribute("Type", "CusReq");
  XmlElement* cmd = detail::add_element(root.get(), "C");
  cmd->add_attribute("Type", "C");
  cmd->add_attribute("OptID", command.c_str());
  // c is optional; callers that only need the root pass null.
  if (c) *c = cmd;
  return root;
}

XmlElementPtr build_com_req(const char* c_type, int priority, const std::string& epid, XmlElement** c) {
  XmlElementPtr root(xml_new_element("M"));
  root->add_attribute("Type", "ComReq");
  XmlElement* cmd = detail::add_element(root.get(), "C");
  cmd->add_attribute("Type", c_type);
  detail::set_attr(cmd, "Prio", priority);
  // An empty EPID leaves the attribute out entirely rather than writing it empty.
  if (!epid.empty()) cmd->add_attribute("EPID", epid.c_str());
  if (c) *c = cmd;
  return root;
}

XmlElement* add_res(XmlElement* c, const char* res_type, int idx, const std::string& command, XmlElement* param,
                    int stream) {
  XmlElement* res = detail::add_element(c, "Res");
  res->add_attribute("Type", res_type);
  res->add_attribute("OptID", command.c_str());
  detail::set_attr(res, "Idx", idx);
  // -1 alone means "no Stream"; every other value, 0 included, is written, so make_get_config and
  // the talk and token commands carry Stream="0".
  if (stream != -1) detail::set_attr(res, "Stream", stream);
  // Every Res gets a Param, and a null param is replaced by a new empty one.
  res->add_child(param ? param : detail::new_param());
  return res;
}

namespace detail {

XmlElement* add_element(XmlElement* parent, const char* name) {
  XmlElement* e = xml_new_element(name);
  parent->add_child(e);
  return e;
}

void set_attr(XmlElement* e, const char* name, const std::string& value) { e->add_attribute(name, value.c_str()); }

void set_attr(XmlElement* e, const char* name, int value) { e->add_attribute(name, std::to_string(value).c_str()); }

void set_attr_u(XmlElement* e, const char* name, std::uint32_t value) {
  e->add_attribute(name, std::to_string(value).c_str());
}

void set_attrs(XmlElement* e, const NameValueMap& attributes) {
  // Names are written as they are (only values are escaped): one that is not a name
  // would turn into markup, so it is left out.
  for (const auto& [name, value] : attributes)
    if (xml_is_name(name.c_str())) e->add_attribute(name.c_str(), value.c_str());
}

XmlElementPtr com_req(const RequestOrigin& origin, const char* res_type, int idx, const std::string& command,
                      XmlElement* param, int stream, XmlElement** res) {
  XmlElement* c = nullptr;
  XmlElementPtr root = build_com_req("C", origin.priority, origin.epid, &c);
  XmlElement* r = add_res(c, res_type, idx, command, param, stream);
  if (res) *res = r;
  return root;
}

XmlElement* add_osets(XmlElement* root) { return add_element(root, "OSets"); }

XmlElement* new_param() { return xml_new_element("Param"); }

// The tree is serialised here, so changes made to root afterwards do not reach the request; root
// stays owned by the caller.
RequestPtr finish(std::uint8_t dst_type, const std::string& dst_id, const XmlElementPtr& root) {
  auto request = std::make_unique<PlatformRequest>();
  request->dst_type = dst_type;
  request->dst_id = dst_id;
  request->request = xml_to_string(root.get());
  return request;
}

}  // namespace detail
}  // namespace gw
