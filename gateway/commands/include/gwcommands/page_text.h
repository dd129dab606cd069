// Texts of the platform as the page reads them: JSON and WebSocket text messages are UTF-8,
// while a platform set up for Chinese code pages sends documents that declare gb2312 and
// carry GBK bytes, and a cut or mis-encoded text can hold any byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw {

// How many bytes at the start of `text` are well-formed UTF-8 (RFC 3629).
std::size_t utf8_valid_prefix(std::string_view text);

// `text` with each byte that is no part of a well-formed UTF-8 sequence shown as U+FFFD.
std::string utf8_repaired(std::string_view text);

// A platform document for the page: re-encoded from GBK when it declares gb2312 (its
// markup is ASCII and stays as it is), then repaired; a well-formed UTF-8 document comes
// back unchanged. A browser fails a WebSocket whose text message is not UTF-8.
std::string page_text(const std::string& document);

}  // namespace gw
