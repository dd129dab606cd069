/*
 * Parses the microphone_origins setting into a lower-cased origin list without duplicates plus a
 * wildcard flag, and checks callers against it.
 */
#include "api/microphone_origins.h"

#include <algorithm>

#include "files/settings_line.h"
#include "text/compare.h"

namespace gw {

MicrophoneOrigins MicrophoneOrigins::parse(std::string_view setting) {
  MicrophoneOrigins out;
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    std::string entry = files::trim(std::string(setting.substr(0, comma)));
    // With no comma left, the rest is the last entry.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      out.any_ = true;
      continue;
    }
    // "*" is matched before lower-casing.
    for (char& c : entry) c = text::ascii_lower(c);
    if (std::find(out.origins_.begin(), out.origins_.end(), entry) == out.origins_.end()) {
      out.origins_.push_back(std::move(entry));
    }
  }
  return out;
}

bool MicrophoneOrigins::allows(const Caller& caller) const {
  if (!caller.page || any_) return true;
  // A page whose browser sent no Origin is refused unless "*" is set.
  if (caller.origin.empty()) return false;
  // The origin is compared exactly; the Caller holds it in lower case.
  return std::find(origins_.begin(), origins_.end(), caller.origin) != origins_.end();
}

std::string MicrophoneOrigins::text() const {
  std::string out = any_ ? "*" : "";
  for (const std::string& origin : origins_) {
    if (!out.empty()) out += ", ";
    out += origin;
  }
  return out;
}

}  // namespace gw
