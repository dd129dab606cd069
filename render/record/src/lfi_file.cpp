/*
 * Fills the .lfi XML template with a resource's name, type, index and time span, and writes that
 * text to base + ".lfi".
 */
#include "record/lfi_file.h"

#include <cstdio>

#include "text/xml_escape.h"

namespace record {

std::string lfi_text(const LfiInfo& info, std::int64_t begin, std::int64_t end) {
  std::string s;
  s += "<lfi>\r\n\t<PUID>" + text::xml_escape(info.puid) + "</PUID>\r\n";
  s += "\t<ResType>" + text::xml_escape(info.res_type) + "</ResType>\r\n";
  s += "\t<ResIdx>" + std::to_string(info.index) + "</ResIdx>\r\n";
  // The cast keeps only the low 32 bits, so 2147483648 prints as -2147483648.
  s += "\t<BeginTime>" + std::to_string(static_cast<std::int32_t>(begin)) + "</BeginTime>\r\n";
  s += "\t<EndTime>" + std::to_string(static_cast<std::int32_t>(end)) + "</EndTime>\r\n";
  s += "\t<Session>test</Session>\r\n</lfi>";
  return s;
}

bool write_lfi(const std::string& base, const LfiInfo& info, std::int64_t begin, std::int64_t end) {
  const std::string text = lfi_text(info, begin, end);
  std::FILE* f = std::fopen((base + ".lfi").c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and false is returned if either step failed; a
  // partly written file stays on disk.
  return std::fclose(f) == 0 && written;
}

}  // namespace record
