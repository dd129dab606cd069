#include <cstring>

#include "gwcommands/xml_json.h"

namespace gw {

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0)
      lo = 0xA0;
    else if (b == 0xED)
      hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0)
      lo = 0x90;
    else if (b == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

void json_string(JsonWriter& w, const char* s) {
  if (!s) s = "";
  const size_t len = std::strlen(s);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + len;
  const unsigned char* q = p;
  while (q < end) {
    const size_t n = utf8_sequence(q, end);
    if (n == 0) break;
    q += n;
  }
  if (q == end) {
    w.String(s, static_cast<rapidjson::SizeType>(len));
    return;
  }
  // Platform texts are UTF-8; a stray byte (another encoding, a cut text) would make the
  // whole reply unreadable, so it is shown as U+FFFD instead.
  std::string clean(s, static_cast<size_t>(q - p));
  while (q < end) {
    const size_t n = utf8_sequence(q, end);
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++q;
    } else {
      clean.append(reinterpret_cast<const char*>(q), n);
      q += n;
    }
  }
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

}  // namespace gw
