/*
 * Detects a gb2312 declaration in an XML prolog and converts GBK text to UTF-8. declares_gb2312
 * looks only at a declaration at the very start, after whitespace, and compares its quoted
 * encoding value without regard to case. gbk_to_utf8 calls GBKToUTF8 twice, once to learn the size
 * and once to write.
 */
#include "text_encoding.h"

#include "text/compare.h"
#include "utilities/Conversions.h"

namespace gw {

bool declares_gb2312(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text.substr(start, 5) != "<?xml") return false;
  const size_t end = text.find("?>", start);
  if (end == std::string_view::npos) return false;
  const std::string_view decl = text.substr(start, end - start);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  // 8 is the length of "encoding"; whitespace may sit on both sides of the '='.
  at = decl.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string_view::npos || decl[at] != '=') return false;
  at = decl.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (decl[at] != '"' && decl[at] != '\'')) return false;
  // The value must close with the same quote character that opened it.
  const size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return false;
  return text::iequals(decl.substr(at + 1, close - at - 1), "gb2312");
}

std::string gbk_to_utf8(const std::string& text) {
  const std::string gbk(text.c_str());  // up to the first NUL, as GBKToUTF8 reads it
  const int needed = GBKToUTF8(gbk.c_str(), nullptr, 0);
  // A failed or empty conversion gives an empty string.
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  const int written = GBKToUTF8(gbk.c_str(), out.data(), needed + 1);
  // A non-positive count from the second call also leaves the result empty.
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace gw
