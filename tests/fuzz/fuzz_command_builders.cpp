// The builders of the gateway's platform commands, fed the texts a page sends (command
// names, attribute names and values, PUIDs, reasons, EPIDs), cut from the input at NUL
// bytes. Page text is data: every command must read back as one document whose values are
// exactly the texts given, with no element or attribute the page made up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gwcommands/builders.h"
#include "gwxml/xml_dom.h"

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

struct Parsed {
  XmlDocument doc;
  XmlElement* c = nullptr;
  XmlElement* res = nullptr;    // first Res of C
  XmlElement* param = nullptr;  // first Param of that Res
};

// The command must parse, with root M holding exactly one C.
void parse(const gw::RequestPtr& r, Parsed& out) {
  const std::string& text = r->request;
  if (!out.doc.parse(nullptr, 0, text.data(), static_cast<std::uint32_t>(text.size()))) fail();
  XmlElement* root = out.doc.root();
  if (!root || std::strcmp(root->name(), "M") != 0 || !(out.c = root->get_child("C", 0)) || root->get_child("C", 1))
    fail();
  out.res = out.c->get_child("Res", 0);
  out.param = out.res ? out.res->get_child("Param", 0) : nullptr;
}

void expect_attr(const XmlElement* e, const char* name, const std::string& value) {
  const char* got = e ? e->get_attribute(name) : nullptr;
  if (!got || value != got) fail();
}

void expect_text(const XmlElement* e, const std::string& value) {
  if (!e) fail();
  const char* got = e->text() ? e->text() : "";
  if (value != got) fail();
}

// The children named `name` hold the texts, in order, and there are no others by that name.
void expect_texts(const XmlElement* parent, const char* name, const std::vector<std::string>& texts) {
  if (!parent) fail();
  for (std::uint32_t i = 0; i < texts.size(); ++i) expect_text(parent->get_child(name, i), texts[i]);
  if (parent->get_child(name, static_cast<std::uint32_t>(texts.size()))) fail();
}

// Attributes with acceptable names are all there with their values; others are left out.
void expect_attrs(const XmlElement* e, const gw::NameValueMap& attrs) {
  if (!e) fail();
  std::uint32_t named = 0;
  for (const auto& [name, value] : attrs) {
    if (!xml_is_name(name.c_str())) continue;
    ++named;
    expect_attr(e, name.c_str(), value);
  }
  if (e->attribute_count() != named) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> f;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p <= end && f.size() < 16) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    const char* stop = nul ? nul : end;
    f.emplace_back(p, stop);
    p = stop + 1;
  }
  f.resize(8);
  gw::NameValueMap attrs;
  for (std::size_t i = 2; i + 1 < f.size(); i += 2) attrs[f[i]] = f[i + 1];
  const std::vector<std::string> list(f.begin() + 1, f.end());
  const gw::RequestOrigin origin{1, f[7]};

  {
    Parsed d;
    parse(gw::make_cas_request(f[0], f[1], attrs), d);
    expect_attr(d.c, "OptID", f[0]);
    if (!f[1].empty() && xml_is_name(f[1].c_str())) {
      expect_attrs(d.c->get_child(f[1].c_str(), 0), attrs);
      if (d.c->child_count() != 1) fail();
    } else if (f[1].empty()) {
      if (d.c->child_count() != 0) fail();
    }
  }
  {
    Parsed d;
    parse(gw::make_ec_request(origin, f[0], attrs), d);
    expect_attr(d.res, "OptID", f[0]);
    if (origin.epid.empty() && d.c->get_attribute("EPID")) fail();
    if (!origin.epid.empty()) expect_attr(d.c, "EPID", origin.epid);
    expect_attrs(d.param, attrs);
  }
  {
    Parsed d;
    parse(gw::make_query_puid_res(list), d);
    expect_texts(d.c, "PUID", list);
  }
  {
    Parsed d;
    parse(gw::make_ec_query_puid_res(origin, f[0], list), d);
    expect_attr(d.param, "doMainRoad", f[0]);
    expect_texts(d.param, "PUID", list);
  }
  {
    Parsed d;
    parse(gw::make_css_download_file(origin, f[0], f[1], f[2], f[3], 0, -1, 65535), d);
    expect_attr(d.param, "ID", f[0]);
    expect_attr(d.param, "Pathname", f[1]);
    expect_attr(d.param, "IP", f[2]);
    expect_attr(d.param, "Token", f[3]);
  }
  {
    Parsed d;
    parse(gw::make_css_query_storage_files(origin, 0, 10, 0, 0xFFFFFFFFu, 1, list, {{f[0], 3}}), d);
    expect_texts(d.param, "Reason", list);
  }
  {
    Parsed d;
    parse(gw::make_sg_query_record_files(origin, f[0], f[1], 0, 0, 10, 1, 0, 1, list), d);
    expect_attr(d.param, "LogicMode", f[1]);
    expect_texts(d.param ? d.param->get_child("ReasonSets", 0) : nullptr, "Reason", list);
  }
  {
    Parsed d;
    parse(gw::make_open_channel(origin, f[0], f[1], attrs), d);
    XmlElement* osets = d.doc.root()->get_child("OSets", 0);
    XmlElement* res = osets ? osets->get_child("Res", 0) : nullptr;
    expect_attr(res, "OID", f[0]);
    expect_attr(res, "OptID", f[1]);
    expect_attrs(res ? res->get_child("Param", 0) : nullptr, attrs);
  }
  {
    Parsed d;
    parse(gw::make_get_config(origin, f[0], f[1], 2), d);
    expect_attr(d.res, "OptID", f[1]);
  }
  return 0;
}
