/*
 * Builds the gateway's error bodies and the JSONP form of replies. jsonp_printf formats into a
 * fixed buffer and hands the text to jsonp_wrap, which escapes it with js_single_quote_escape
 * inside name('...'). The callback name is not checked there, so callers run is_valid_jsonp_name
 * first. refused_body copies the stack-built refused_text into a string.
 */
#include "api/replies.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace gw {

namespace {
constexpr std::size_t kMaxJsonpName = 128;

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
}  // namespace

RefusedText refused_text(int code) {
  // Put together rather than formatted: every refused request is answered with one.
  static constexpr std::string_view kHead = "{\"errcode\": ", kTail = ",\"msg\": \"err\"}";
  RefusedText out;
  char* p = out.bytes;
  p = std::copy(kHead.begin(), kHead.end(), p);
  // Worst case -2147483648: 12 head bytes + 11 + 14 tail bytes = 37, inside the 48 bytes of
  // RefusedText.
  p = std::to_chars(p, p + 12, code).ptr;  // an int has at most 11 characters
  p = std::copy(kTail.begin(), kTail.end(), p);
  out.size = static_cast<std::size_t>(p - out.bytes);
  return out;
}

std::string refused_body(int code) { return std::string(refused_text(code).view()); }

std::string late_error_body(int code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{\"errcode\":\"%d\",\"msg\": \"failed\"}", code);
  return buf;
}

bool is_valid_jsonp_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxJsonpName) return false;
  bool at_start = true;  // at the first character of a dotted part
  for (char c : name) {
    if (at_start) {
      if (!ident_start(c)) return false;
      at_start = false;
    } else if (c == '.') {
      at_start = true;
    } else if (!ident_char(c)) {
      return false;
    }
  }
  // Ending at the start of a part rejects a trailing dot, so "a.b" passes while "a." fails; "a..b"
  // has already failed on its second dot.
  return !at_start;
}

std::string js_single_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    // Other control bytes and DEL become hex escapes; a tab, for example, gives \x09.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside a JavaScript string in older engines.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two bytes of the sequence already replaced.
      i += 2;
    } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      // "</script>" inside the reply must not end the page's script element.
      out += "<\\/";
      // Skips the '/' already written.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string jsonp_wrap(std::string_view name, std::string_view body) {
  // Without a callback the body goes out as plain JSON, unescaped.
  if (name.empty()) return std::string(body);
  std::string out;
  out.reserve(name.size() + body.size() + 8);
  out.append(name);
  out.append("('");
  out.append(js_single_quote_escape(body));
  out.append("')");
  return out;
}

std::string jsonp_printf(std::string_view name, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf always ends buf with a NUL within its 1024 bytes, so buf is a valid string even when
  // cut.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return jsonp_wrap(name, buf);
}

}  // namespace gw
