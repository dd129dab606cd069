// Readers of platform answers: the result codes, the values handlers, plays and downloads
// take from them, and the JSON texts of the page's replies. Results are 0 or a code:
// -1102 an answer that does not parse, whose root is not M or whose C or SPError is
// missing; a non-zero SPError or Error as given; -1 a first Res without Error.
#pragma once

#include <string>

#include "gwxml/xml_dom.h"

namespace gw {

// A parsed answer; root and c belong to doc.
struct PlatformResponse {
  XmlDocument doc;
  XmlElement* root = nullptr;
  XmlElement* c = nullptr;

  // The first Res child of C, or null.
  XmlElement* first_res() const;
};

// Integer attributes of answers are read strictly: an optional sign and decimal digits
// that fit an int, nothing else. False when the text is null or not such a number.
bool parse_strict_int(const char* text, int& value);

int parse_response(const std::string& text, PlatformResponse& out);
// The element's Error (-1 when absent, null element or not a number); when that is 0,
// `param` (if given) receives the element's first Param child, possibly null.
int read_error(const XmlElement* element, XmlElement** param);
// parse_response, then read_error on the first Res: 0 with `param` set to its first Param
// (possibly null), or the first failing code.
int parse_first_res(const std::string& text, PlatformResponse& rsp, XmlElement** param);
// The same, with the Param handed to `read(XmlElement* param)` when the answer is good.
template <class Read>
int with_first_param(const std::string& text, Read&& read) {
  PlatformResponse rsp;
  XmlElement* param = nullptr;
  const int ret = parse_first_res(text, rsp, &param);
  if (ret == 0) read(param);
  return ret;
}
// The attribute's value, or `def` when the element or the attribute is missing.
std::string read_attribute(const XmlElement* element, const char* name, const std::string& def = std::string());

struct StreamAddress {
  std::string ip;
  int port = 0;
  std::string token;
};
struct TokenPair {
  std::string ip;
  int port = 0;
  std::string token1;
  std::string token2;
};

// IP, Port and Token of the first Res's Param.
int read_stream_address(const std::string& text, StreamAddress& out);
// IP, Port, Token1 and Token2 of the first Res's Param.
int read_token_pair(const std::string& text, TokenPair& out);
// Value of the first Res's Param.
int read_config_value(const std::string& text, std::string& value);

// C's only child as an object, otherwise the array of C's children.
int read_generic_reply(const std::string& text, std::string& json);
// The array of the first Res's Param's children (after the Error check).
int read_param_children(const std::string& text, std::string& json);
// The array of the first Res's children, without looking at Error.
int read_res_children(const std::string& text, std::string& json);
// {"File":[...]}: the objects of the first Res's Param's children.
int read_storage_files(const std::string& text, std::string& json);

// Answers of the enterprise service in the shapes of the access server's answers.
int read_ec_domain_roads(const std::string& text, std::string& json);
int read_ec_user_devices(const std::string& text, std::string& json);
int read_ec_device_groups(const std::string& text, std::string& json);
int read_ec_group_resources(const std::string& text, std::string& json);

}  // namespace gw
