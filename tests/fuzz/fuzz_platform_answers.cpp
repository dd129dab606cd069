// The gateway's readers of platform answers, fed whatever a platform (or anything that
// answers in its place) sends back: every reader runs on the same text, gb2312 answers
// included. Whatever the text, each JSON the page would receive must be one complete value
// that a strict parser accepts (valid UTF-8 throughout), and masking must not misbehave.
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "gwcommands/log_text.h"
#include "gwcommands/readers.h"
#include "gwcommands/xml_json.h"

namespace {

void check_json(int ret, const std::string& json) {
  if (ret != 0) return;
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
  if (d.HasParseError() || json.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  using JsonReader = int (*)(const std::string&, std::string&);
  static const JsonReader kJsonReaders[] = {
      gw::read_generic_reply,   gw::read_param_children,  gw::read_res_children,
      gw::read_storage_files,   gw::read_ec_domain_roads, gw::read_ec_user_devices,
      gw::read_ec_device_groups, gw::read_ec_group_resources,
  };
  for (JsonReader read : kJsonReaders) {
    std::string json;
    check_json(read(text, json), json);
  }

  gw::PlatformResponse rsp;
  if (gw::parse_response(text, rsp) == 0) check_json(0, gw::xml_to_json_flat_text(rsp.root));

  gw::StreamAddress address;
  gw::read_stream_address(text, address);
  gw::TokenPair pair;
  gw::read_token_pair(text, pair);
  std::string value;
  gw::read_config_value(text, value);

  volatile std::size_t n = gw::loggable_platform_text(text).size();
  (void)n;
  return 0;
}
