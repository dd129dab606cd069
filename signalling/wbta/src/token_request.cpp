#include <string_view>

#include "wbta_internal.h"

namespace wbta {
namespace {

// Attribute text: the five characters XML reserves become references. Ordinary ids (digits,
// letters, '-', '_') come out as they went in.
std::string attr(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char* kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<M Type=\"ComReq\" DomainRoad=\"\">\r\n\t<C Type=\"C\" Prio=\"";

// <C ...> up to and including the Res start tag's "Type=": what both forms share.
std::string command(const RequestArgs& a) {
  return kHead + std::to_string(a.priority) + "\" EPID=\"" + attr(a.epid) + "\">\r\n\t\t<Res Type=\"";
}

std::string stream_attr(int stream) {
  return stream == -1 ? std::string() : " Stream=\"" + std::to_string(stream) + "\"";
}

}  // namespace

bool device_request(const RequestArgs& a, std::string& out) {
  out = command(a) + attr(a.res_type) + "\" Idx=\"" + std::to_string(a.idx) + "\"" + stream_attr(a.stream) +
        " OptID=\"" + attr(a.opt_id) + "\">\r\n\t\t\t" + a.param + "\r\n\t\t</Res>\r\n\t</C>\r\n</M>\r\n";
  return out.size() <= kMaxRequest;
}

bool platform_request(const RequestArgs& a, std::string& out) {
  out = command(a) + "ST\" Idx=\"0\"" + stream_attr(a.stream) + " OptID=\"" + attr(a.opt_id) + "\">\r\n\t\t\t" +
        a.param + "\r\n\t\t</Res>\r\n\t</C>\r\n\t<OSets>\r\n\t\t<Res OType=\"201\" OID=\"" + attr(a.device) +
        "\" Type=\"" + attr(a.res_type) + "\" Idx=\"" + std::to_string(a.idx) + "\" />\r\n\t</OSets>\r\n</M>\r\n";
  return out.size() <= kMaxRequest;
}

}  // namespace wbta
