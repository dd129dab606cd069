#pragma once
#include <cstdint>

#include "gwxml/string_formatter.h"

namespace gwxml_detail {

// Decodes &amp; &lt; &gt; &quot; &apos; and &#N; / &#xH; (as UTF-8) from [p, p + len).
// Returns a new NUL-terminated block (delete[]), or null when a reference is malformed,
// unknown, or names a code point that is not a character (0, surrogates, above U+10FFFF).
char* decode_entities(const char* p, uint32_t len);

// Writes the bytes with & < > and CR (and " TAB LF when `in_attribute`) replaced by
// references, so that any XML parser reads back the same value.
void put_escaped(StringFormatter& out, const char* s, bool in_attribute);

}  // namespace gwxml_detail
