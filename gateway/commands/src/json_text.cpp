#include <string_view>

#include "gwcommands/page_text.h"
#include "gwcommands/xml_json.h"

namespace gw {

void json_string(JsonWriter& w, const char* s) {
  if (!s) s = "";
  const std::string_view text(s);
  if (utf8_valid_prefix(text) == text.size()) {
    w.String(s, static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  // Platform texts are UTF-8; a stray byte (another encoding, a cut text) would make the
  // whole reply unreadable, so it is shown as U+FFFD instead.
  const std::string clean = utf8_repaired(text);
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

}  // namespace gw
