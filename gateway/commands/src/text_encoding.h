// Answers of a platform set up for Chinese code pages declare gb2312 and carry GBK bytes;
// the page reads UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// True when `text` opens with an XML declaration whose encoding is gb2312 (any letter case).
bool declares_gb2312(std::string_view text);

// The text converted from GBK to UTF-8, up to its first NUL. GBK keeps every byte below 0x80
// as it is, so the markup is unchanged and only names and texts are re-encoded.
std::string gbk_to_utf8(const std::string& text);

}  // namespace gw
