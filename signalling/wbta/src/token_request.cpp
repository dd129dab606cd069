/*
 * Builds the XML text of a token request in two forms that share one head. The device form puts
 * the resource straight into Res. The platform form sends a Res of type "ST" with index 0 and
 * names the device's resource in an OSets entry. Caller strings are XML-escaped, except param,
 * which is inserted raw. Each builder fills out even when the result is too long, and returns
 * whether it fits kMaxRequest.
 */
#include <string_view>

#include "text/xml_escape.h"
#include "wbta_internal.h"

namespace wbta {
namespace {

const char* kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<M Type=\"ComReq\" DomainRoad=\"\">\r\n\t<C Type=\"C\" Prio=\"";

// <C ...> up to and including the Res start tag's "Type=": what both forms share.
std::string command(const RequestArgs& a) {
  return kHead + std::to_string(a.priority) + "\" EPID=\"" + text::xml_escape(a.epid) + "\">\r\n\t\t<Res Type=\"";
}

std::string stream_attr(int stream) {
  // Only -1 leaves Stream out; any other value, negative or not, is written as a number.
  return stream == -1 ? std::string() : " Stream=\"" + std::to_string(stream) + "\"";
}

}  // namespace

bool device_request(const RequestArgs& a, std::string& out) {
  out = command(a) + text::xml_escape(a.res_type) + "\" Idx=\"" + std::to_string(a.idx) + "\"" + stream_attr(a.stream) +
        " OptID=\"" + text::xml_escape(a.opt_id) + "\">\r\n\t\t\t" + a.param + "\r\n\t\t</Res>\r\n\t</C>\r\n</M>\r\n";
  return out.size() <= kMaxRequest;
}

bool platform_request(const RequestArgs& a, std::string& out) {
  out = command(a) + "ST\" Idx=\"0\"" + stream_attr(a.stream) + " OptID=\"" + text::xml_escape(a.opt_id) +
        "\">\r\n\t\t\t" + a.param + "\r\n\t\t</Res>\r\n\t</C>\r\n\t<OSets>\r\n\t\t<Res OType=\"201\" OID=\"" +
        text::xml_escape(a.device) + "\" Type=\"" + text::xml_escape(a.res_type) + "\" Idx=\"" + std::to_string(a.idx) +
        "\" />\r\n\t</OSets>\r\n</M>\r\n";
  return out.size() <= kMaxRequest;
}

}  // namespace wbta
