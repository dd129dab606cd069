#include <cctype>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "text/compare.h"

namespace mymxml_detail {

bool declares_gb2312(const char* decl, size_t len) {
  std::string d(decl, len);
  size_t at = d.find("encoding");
  if (at == std::string::npos) return false;
  size_t i = at + 8;
  while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) ++i;
  if (i >= d.size() || d[i] != '=') return false;
  ++i;
  while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) ++i;
  if (i >= d.size() || (d[i] != '"' && d[i] != '\'')) return false;
  char quote = d[i++];
  size_t end = d.find(quote, i);
  if (end == std::string::npos) return false;
  return text::iequals(std::string_view(d).substr(i, end - i), "gb2312");
}

std::string gb_map(const char* s, size_t len) {
  std::string out;
  out.reserve(len + len / 2);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string gb_unmap(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // C2/C3 are always lead bytes, and only they encode U+0080-U+00FF; anything else
    // (characters from numeric references) stays as Mini-XML stored it.
    if ((p[0] == 0xC2 || p[0] == 0xC3) && p[1] >= 0x80 && p[1] <= 0xBF) {
      out += static_cast<char>(((p[0] & 0x03) << 6) | (p[1] & 0x3F));
      ++p;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

namespace {

bool has_mapped(const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p == 0xC2 || *p == 0xC3) return true;
  return false;
}

}  // namespace

void gb_unmap_tree(mxml_node_t* top) {
  for (mxml_node_t* n = top; n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
    if (mxmlGetType(n) == MXML_TEXT) {
      int ws = 0;
      const char* t = mxmlGetText(n, &ws);
      if (t && has_mapped(t)) mxmlSetText(n, ws, gb_unmap(t).c_str());
      continue;
    }
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char* name = mxmlGetElement(n);
    if (name && has_mapped(name)) mxmlSetElement(n, gb_unmap(name).c_str());
    int count = mxmlElementGetAttrCount(n);
    for (int i = 0; i < count; ++i) {
      const char* attr = nullptr;
      const char* value = mxmlElementGetAttrByIndex(n, i, &attr);
      if (attr == nullptr) continue;
      if (value && has_mapped(value)) mxmlElementSetAttr(n, attr, gb_unmap(value).c_str());
      if (has_mapped(attr)) {
        // Mini-XML 3 offers no way to rename an attribute in place, and removing
        // and adding it would change the order that is written out. The name is the
        // node's own heap copy and the unmapped bytes are never longer.
        std::string raw = gb_unmap(attr);
        std::memcpy(const_cast<char*>(attr), raw.c_str(), raw.size() + 1);
      }
    }
  }
}

bool in_gb2312_tree(mxml_node_t* node) {
  if (node == nullptr) return false;
  mxml_node_t* top = node;
  while (mxmlGetParent(top)) top = mxmlGetParent(top);
  const char* name = mxmlGetElement(top);
  if (name == nullptr || std::strncmp(name, "?xml", 4) != 0) return false;
  return declares_gb2312(name, std::strlen(name));
}

}  // namespace mymxml_detail
