/*
 * Checks and repairs UTF-8 in text bound for the page. utf8_sequence measures one well-formed
 * sequence. utf8_valid_prefix walks such sequences to find how far the text stays valid.
 * utf8_repaired copies valid sequences and puts U+FFFD in place of each byte that starts none.
 * page_text first converts a document that declares gb2312, then returns valid text unchanged and
 * repairs the rest.
 */
#include "gwcommands/page_text.h"

#include "text_encoding.h"

namespace gw {

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 needs a second byte of at least A0, which rules out overlong three-byte forms; ED stops
    // at 9F, which keeps out the surrogate range.
    if (b == 0xE0)
      lo = 0xA0;
    else if (b == 0xED)
      hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    // F0 needs at least 90 against overlong four-byte forms; F4 stops at 8F, so nothing above
    // U+10FFFF passes.
    if (b == 0xF0)
      lo = 0x90;
    else if (b == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, not as short.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  const unsigned char* q = p;
  while (q < end) {
    const std::size_t n = utf8_sequence(q, end);
    if (n == 0) break;
    q += n;
  }
  return static_cast<std::size_t>(q - p);
}

std::string utf8_repaired(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  std::string out;
  out.reserve(text.size());
  for (const unsigned char* q = p; q < end;) {
    const std::size_t n = utf8_sequence(q, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the following byte is tried again as a start; for example, C3
      // 41 becomes U+FFFD followed by "A".
      ++q;
    } else {
      out.append(reinterpret_cast<const char*>(q), n);
      q += n;
    }
  }
  return out;
}

std::string page_text(const std::string& document) {
  // The converted text is still passed through the repair, because the conversion result is not
  // checked anywhere else.
  if (declares_gb2312(document)) return utf8_repaired(gbk_to_utf8(document));
  if (utf8_valid_prefix(document) == document.size()) return document;
  return utf8_repaired(document);
}

}  // namespace gw
