// The .lfi side file written next to each finished recording file and each snapshot: a
// small XML text that names the resource and the time span, byte for byte this template
// (CR LF line ends, tabs, no final line end).
#pragma once

#include <cstdint>
#include <string>

namespace record {

struct LfiInfo {
  std::string puid;      // at most 31 characters
  std::string res_type;  // at most 7 characters
  int index = 0;
};

// The file's text; begin and end in seconds since 1970, truncated to 32 bits.
std::string lfi_text(const LfiInfo& info, std::int64_t begin, std::int64_t end);
// Creates (or empties) base + ".lfi" and writes the text: false when the file cannot be
// made (the side file is then skipped).
bool write_lfi(const std::string& base, const LfiInfo& info, std::int64_t begin, std::int64_t end);

}  // namespace record
