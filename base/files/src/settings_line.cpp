/*
 * Cuts settings text into lines at '\n' and classifies each one using string_view slices, so only
 * a name and a value are ever copied out. parse_settings numbers and trims each line and hands
 * non-empty ones to read_line. It then passes the result to the callback and zeroes whatever name
 * and value bytes the callback left.
 */
#include "files/settings_line.h"

#include <string.h>

#include <string_view>

namespace files {
namespace {

bool is_blank(char c, bool controls) {
  // With controls, every byte up to 32 counts as blank, NUL included; the unsigned cast keeps
  // bytes of 128 and above from counting.
  if (controls) return static_cast<unsigned char>(c) <= 32;
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Views into the text: the only copies made are the name and the value handed out.
std::string_view trim_view(std::string_view text, bool controls) {
  while (!text.empty() && is_blank(text.front(), controls)) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back(), controls)) text.remove_suffix(1);
  return text;
}

// Reads one trimmed, non-empty line into `out`.
void read_line(std::string_view line, const SettingsSyntax& syntax, SettingsLine& out) {
  // A comment line returns with out still at its default, Kind::Blank.
  if (strchr(syntax.comments, line.front()) != nullptr) return;
  if (syntax.sections && line.front() == '[') {
    out.kind = SettingsLine::Kind::Section;
    // "[abc]" finds ']' at 4, so substr(1, 3) gives "abc". Without ']', npos - 1 is huge and
    // substr takes the rest of the line.
    out.name = trim_view(line.substr(1, line.find(']') - 1), syntax.controls_are_blanks);
    return;
  }
  // The split is at the first '=', so "k = a=b" gives the value "a=b".
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    out.kind = SettingsLine::Kind::NoEquals;
    return;
  }
  out.kind = SettingsLine::Kind::Entry;
  // "= x" still gives an Entry whose name is empty; the reader decides whether to skip it.
  out.name = trim_view(line.substr(0, eq), syntax.controls_are_blanks);
  out.value = trim_view(line.substr(eq + 1), syntax.controls_are_blanks);
}

}  // namespace

std::string trim(const std::string& text, bool controls) { return std::string(trim_view(text, controls)); }

void parse_settings(const std::string& text, const SettingsSyntax& syntax,
                    const std::function<void(int number, SettingsLine& line)>& on_line) {
  const std::string_view all(text);
  int number = 0;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = trim_view(all.substr(at, end - at), syntax.controls_are_blanks);
    at = end + 1;
    ++number;
    SettingsLine out;
    if (!line.empty()) read_line(line, syntax, out);
    on_line(number, out);
    // The callback may keep copies; what remains in out is zeroed before the next line.
    explicit_bzero(out.name.data(), out.name.size());
    explicit_bzero(out.value.data(), out.value.size());
  }
}

}  // namespace files
