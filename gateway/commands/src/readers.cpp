/*
 * Parses platform answers and turns them into values or JSON. parse_response re-encodes gb2312
 * text and parses it. It requires an M root with a C child and returns that child's SPError, or
 * -1102 for any answer it cannot read. The readers either call parse_response directly or go
 * through with_first_param, then copy attributes or convert elements to JSON. The root and c
 * pointers of a PlatformResponse point into its doc.
 */
#include "gwcommands/readers.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gwcommands/xml_json.h"
#include "text_encoding.h"

namespace gw {

namespace {

// Ports are read as atoi reads them (leading digits, 0 when none), clamped to int.
int read_port(const XmlElement* param) {
  // strtol takes the leading digits, so "8080x" gives 8080 and "abc" gives 0; long may be wider
  // than int, hence the clamping.
  const char* text = param ? param->get_attribute("Port") : nullptr;
  if (!text) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

XmlElement* PlatformResponse::first_res() const { return c ? c->get_child("Res", 0) : nullptr; }

int parse_response(const std::string& text, PlatformResponse& out) {
  // Both pointers are cleared first so that a failed parse leaves nothing from an earlier answer
  // behind.
  out.root = nullptr;
  out.c = nullptr;
  // Names of devices and resources reach the page as JSON, which is UTF-8: a gb2312 answer
  // is re-encoded before it is read, or those names would arrive as replacement marks.
  std::string converted;
  const std::string* source = &text;
  if (declares_gb2312(text)) {
    converted = gbk_to_utf8(text);
    source = &converted;
  }
  // The parser takes a 32-bit length, so a larger text is rejected as malformed before the cast
  // could cut it.
  if (source->size() > UINT32_MAX || !out.doc.parse(nullptr, 0, source->data(), static_cast<uint32_t>(source->size())))
    return -1102;
  XmlElement* root = out.doc.root();
  if (!root || std::strcmp(root->name(), "M") != 0) return -1102;
  out.root = root;
  out.c = root->get_child("C", 0);
  if (!out.c) return -1102;
  int sp_error = 0;
  // A missing or non-numeric SPError counts as malformed; a readable one is returned as is, so a
  // nonzero platform error reaches the caller.
  if (!parse_strict_int(out.c->get_attribute("SPError"), sp_error)) return -1102;
  return sp_error;
}

// Returns -1 when the element is missing or its Error is unreadable, and returns a nonzero Error
// unchanged with param left null. Param is handed out only when Error is 0.
int read_error(const XmlElement* element, XmlElement** param) {
  if (param) *param = nullptr;
  int error = -1;
  if (!element || !parse_strict_int(element->get_attribute("Error"), error)) return -1;
  if (error != 0) return error;
  if (param) *param = element->get_child("Param", 0);
  return 0;
}

int parse_first_res(const std::string& text, PlatformResponse& rsp, XmlElement** param) {
  *param = nullptr;
  int ret = parse_response(text, rsp);
  if (ret != 0) return ret;
  return read_error(rsp.first_res(), param);
}

std::string read_attribute(const XmlElement* element, const char* name, const std::string& def) {
  const char* value = element ? element->get_attribute(name) : nullptr;
  return value ? std::string(value) : def;
}

int read_stream_address(const std::string& text, StreamAddress& out) {
  return with_first_param(text, [&](const XmlElement* param) {
    out.ip = read_attribute(param, "IP");
    out.port = read_port(param);
    out.token = read_attribute(param, "Token");
  });
}

int read_token_pair(const std::string& text, TokenPair& out) {
  return with_first_param(text, [&](const XmlElement* param) {
    out.ip = read_attribute(param, "IP");
    out.port = read_port(param);
    out.token1 = read_attribute(param, "Token1");
    out.token2 = read_attribute(param, "Token2");
  });
}

int read_config_value(const std::string& text, std::string& value) {
  return with_first_param(text, [&](const XmlElement* param) { value = read_attribute(param, "Value"); });
}

int read_generic_reply(const std::string& text, std::string& json) {
  PlatformResponse rsp;
  int ret = parse_response(text, rsp);
  if (ret != 0) return ret;
  // When C has exactly one child, that child is converted alone rather than as a list of one.
  json = rsp.c->child_count() == 1 ? xml_to_json_text(rsp.c->child_at(0)) : xml_children_to_json_text(rsp.c);
  return 0;
}

int read_param_children(const std::string& text, std::string& json) {
  return with_first_param(text, [&](const XmlElement* param) { json = xml_children_to_json_text(param); });
}

int read_res_children(const std::string& text, std::string& json) {
  PlatformResponse rsp;
  int ret = parse_response(text, rsp);
  if (ret != 0) return ret;
  json = xml_children_to_json_text(rsp.first_res());
  return 0;
}

int read_storage_files(const std::string& text, std::string& json) {
  return with_first_param(text, [&](const XmlElement* param) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    JsonWriter w(buffer);
    w.StartObject();
    // The children of Param become the value of a single "File" key, giving {"File": ...}.
    w.Key("File", 4);
    xml_children_to_json(param, w);
    w.EndObject();
    json.assign(buffer.GetString(), buffer.GetSize());
  });
}

}  // namespace gw
