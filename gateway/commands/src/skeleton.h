// Small pieces shared by the builders.
#pragma once

#include <string>

#include "gwcommands/builders.h"
#include "gwxml/xml_dom.h"

namespace gw::detail {

// Appends a new element named `name` to `parent` and returns it.
XmlElement* add_element(XmlElement* parent, const char* name);
void set_attr(XmlElement* e, const char* name, const std::string& value);
void set_attr(XmlElement* e, const char* name, int value);
void set_attr_u(XmlElement* e, const char* name, std::uint32_t value);
void set_attrs(XmlElement* e, const NameValueMap& attributes);

// A ComReq of class "C" with one Res; `c` and `res` receive the two elements when given.
XmlElementPtr com_req(const RequestOrigin& origin, const char* res_type, int idx, const std::string& command,
                      XmlElement* param, int stream, XmlElement** res = nullptr);
// Appends <OSets> under the root (after C) and returns it.
XmlElement* add_osets(XmlElement* root);
// An empty Param element, not yet attached.
XmlElement* new_param();

RequestPtr finish(std::uint8_t dst_type, const std::string& dst_id, const XmlElementPtr& root);

}  // namespace gw::detail
