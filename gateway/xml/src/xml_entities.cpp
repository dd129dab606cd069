#include "xml_entities.h"

#include <cstring>

namespace gwxml_detail {
namespace {

// Longest reference we accept: "&#x10FFFF;" and friends fit well within this.
constexpr uint32_t kMaxRefLen = 12;

bool parse_char_ref(const char* p, uint32_t len, uint32_t* cp) {
  // p points after "&#", len counts up to (not including) ';'
  bool hex = len > 0 && (p[0] == 'x');
  uint32_t i = hex ? 1 : 0;
  if (i >= len) return false;
  uint32_t v = 0;
  for (; i < len; ++i) {
    char c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    v = v * (hex ? 16 : 10) + d;
    if (v > 0x10FFFF) return false;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *cp = v;
  return true;
}

char* put_utf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

}  // namespace

char* decode_entities(const char* p, uint32_t len) {
  // Every reference is at least as long as what it decodes to ("&#1;" -> 1 byte,
  // "&#x10000;" -> 4 bytes), so the input length bounds the output.
  char* out = new char[static_cast<size_t>(len) + 1];
  char* o = out;
  uint32_t i = 0;
  while (i < len) {
    const char* amp = static_cast<const char*>(std::memchr(p + i, '&', len - i));
    uint32_t run = amp ? static_cast<uint32_t>(amp - (p + i)) : len - i;
    if (run) {
      std::memcpy(o, p + i, run);
      o += run;
      i += run;
    }
    if (!amp) break;
    // i is at '&'
    uint32_t limit = len - i < kMaxRefLen ? len - i : kMaxRefLen;
    const char* semi = static_cast<const char*>(std::memchr(p + i, ';', limit));
    if (!semi) {
      delete[] out;
      return nullptr;
    }
    const char* name = p + i + 1;
    uint32_t nlen = static_cast<uint32_t>(semi - name);
    uint32_t cp = 0;
    if (nlen == 3 && std::memcmp(name, "amp", 3) == 0)
      cp = '&';
    else if (nlen == 2 && std::memcmp(name, "lt", 2) == 0)
      cp = '<';
    else if (nlen == 2 && std::memcmp(name, "gt", 2) == 0)
      cp = '>';
    else if (nlen == 4 && std::memcmp(name, "quot", 4) == 0)
      cp = '"';
    else if (nlen == 4 && std::memcmp(name, "apos", 4) == 0)
      cp = '\'';
    else if (nlen >= 1 && name[0] == '#' && parse_char_ref(name + 1, nlen - 1, &cp)) {
    } else {
      delete[] out;
      return nullptr;
    }
    o = put_utf8(o, cp);
    i += nlen + 2;
  }
  *o = '\0';
  return out;
}

void put_escaped(StringFormatter& out, const char* s, bool in_attribute) {
  if (s == nullptr) return;
  const char* run = s;
  for (const char* c = s; *c; ++c) {
    const char* ent = nullptr;
    switch (*c) {
      case '&':
        ent = "&amp;";
        break;
      case '<':
        ent = "&lt;";
        break;
      case '>':
        ent = "&gt;";
        break;
      case '"':
        ent = in_attribute ? "&quot;" : nullptr;
        break;
      // A reading XML parser turns a raw CR into LF, and a raw TAB, LF or CR inside an
      // attribute value into a space; references keep them as they were.
      case '\r':
        ent = "&#13;";
        break;
      case '\n':
        ent = in_attribute ? "&#10;" : nullptr;
        break;
      case '\t':
        ent = in_attribute ? "&#9;" : nullptr;
        break;
      default:
        break;
    }
    if (ent) {
      out.put(run, static_cast<uint32_t>(c - run));
      out.put(ent);
      run = c + 1;
    }
  }
  out.put(run, static_cast<uint32_t>(std::strlen(run)));
}

}  // namespace gwxml_detail
