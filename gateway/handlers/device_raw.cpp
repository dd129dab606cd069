// The raw request: the page writes the whole document and names its destination; the
// gateway adds nothing and answers with the platform's text as it came.
#include <cstdint>

#include "handlers/device_handlers.h"

namespace gw {

namespace {

int read_verbatim(const std::string& text, std::string& body) {
  body = text;
  return 0;
}

}  // namespace

int Handler_RawRequest::start(const RequestParams& params) {
  std::string dst_type, dst_id, xml;
  ParamReader args(params);
  args.str("dstType", dst_type).opt_str("dstID", dst_id).str("xml", xml);
  if (args.result() != 0) return args.result();
  auto raw = std::make_unique<PlatformRequest>();
  // The destination type travels in one byte, as the signalling header carries it.
  raw->dst_type = static_cast<std::uint8_t>(text_to_int(dst_type));
  raw->dst_id = std::move(dst_id);
  raw->request = std::move(xml);
  return send(std::move(raw), read_verbatim, 2);
}

}  // namespace gw
