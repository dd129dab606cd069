#include "text/secrets.h"

#include "text/compare.h"

namespace text {

namespace {

constexpr std::size_t kShownIdChars = 8;
constexpr std::size_t kIdDigits = 32;
constexpr std::string_view kMasked = "***";

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_secret_name(std::string_view name) {
  return istarts_with(name, "Token") || icontains(name, "Password") || icontains(name, "Passwd") ||
         icontains(name, "Pwd") || icontains(name, "Psw") || iequals(name, "Key");
}

namespace {

// Where a quoted value that opened at `open` (the quote, or the backslash before an
// escaped quote) ends: the position of its closing quote (or of the backslash before an
// escaped one), or npos when it never closes.
std::size_t value_end(std::string_view in, std::size_t open, bool escaped, bool json) {
  const char quote = in[escaped ? open + 1 : open];
  std::size_t from = open + (escaped ? 2 : 1);
  if (escaped) {
    const char closing[] = {'\\', quote};
    return in.find(std::string_view(closing, 2), from);
  }
  if (!json) return in.find(quote, from);
  // A JSON string ends at a quote no backslash escapes.
  for (std::size_t k = from; k < in.size(); ++k) {
    if (in[k] == '\\') {
      ++k;
    } else if (in[k] == quote) {
      return k;
    }
  }
  return std::string_view::npos;
}

bool ends_bare_value(char c) {
  return is_space(c) || c == '>' || c == '<' || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '/';
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

}  // namespace

std::string mask_secrets(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  bool in_tag = false;
  bool secret_element = false;  // the tag being read opens an element whose text is masked
  while (i < in.size()) {
    const char c = in[i];
    if (!in_tag && c == '<') {
      in_tag = true;
      out.push_back(c);
      const std::size_t start = ++i;
      while (i < in.size() && is_name_char(in[i])) ++i;
      const std::string_view tag = in.substr(start, i - start);
      out.append(tag);
      secret_element = !tag.empty() && is_secret_name(tag);
      continue;
    }
    if (in_tag && c == '>') {
      in_tag = false;
      const bool self_closing = !out.empty() && out.back() == '/';
      out.push_back(c);
      ++i;
      if (secret_element && !self_closing) {
        // The element's text, a CDATA section included, up to the next tag.
        std::size_t from = i;
        if (in.substr(i, kCdataOpen.size()) == kCdataOpen) {
          const std::size_t close = in.find(kCdataClose, i + kCdataOpen.size());
          from = close == std::string_view::npos ? in.size() : close + kCdataClose.size();
        }
        std::size_t end = in.find('<', from);
        if (end == std::string_view::npos) end = in.size();
        if (end > i) out.append(kMasked);
        i = end;
      }
      secret_element = false;
      continue;
    }
    if (!is_name_char(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    // A name, perhaps followed by its value: name="v", name='v', name=v (blanks around
    // '=' allowed), a JSON member "name": "v", and each of these with escaped quotes as
    // they stand inside a JSON or JavaScript string.
    const std::size_t start = i;
    while (i < in.size() && is_name_char(in[i])) ++i;
    const std::string_view name = in.substr(start, i - start);
    out.append(name);
    // Values of other names are read on like any text: a secret pair inside one (a
    // document quoted inside another) is found all the same.
    if (!is_secret_name(name)) continue;
    std::size_t j = i;
    bool json = false;
    {
      std::size_t k = j;
      if (k < in.size() && in[k] == '\\') ++k;
      if (k < in.size() && in[k] == '"' && start > 0 && in[start - 1] == '"') {
        ++k;
        while (k < in.size() && is_space(in[k])) ++k;
        if (k < in.size() && in[k] == ':') {
          json = true;
          j = k;
        }
      }
    }
    if (!json) {
      while (j < in.size() && is_space(in[j])) ++j;
      if (j >= in.size() || in[j] != '=') continue;
    }
    ++j;  // past '=' or ':'
    while (j < in.size() && is_space(in[j])) ++j;
    if (j >= in.size()) continue;
    const bool escaped = in[j] == '\\' && j + 1 < in.size() && (in[j + 1] == '"' || in[j + 1] == '\'');
    if (!escaped && in[j] != '"' && in[j] != '\'') {
      if (json) continue;  // a number or a literal: nothing to hide
      // A bare value runs to a blank, a delimiter or the end.
      std::size_t end = j;
      while (end < in.size() && !ends_bare_value(in[end])) ++end;
      out.append(in.substr(i, j - i));
      if (end > j) out.append(kMasked);
      i = end;
      continue;
    }
    const std::size_t open_len = escaped ? 2 : 1;
    const std::size_t end = value_end(in, j, escaped, json);
    out.append(in.substr(i, j + open_len - i));  // up to and with the opening quote
    out.append(kMasked);
    if (end == std::string_view::npos) {
      i = in.size();  // a value whose closing quote is missing is hidden to the end
    } else {
      out.append(in.substr(end, open_len));  // the closing quote
      i = end + open_len;
    }
  }
  return out;
}

std::string short_id(std::string_view id) {
  if (id.size() <= kShownIdChars) return std::string(id.size(), '*');
  return std::string(id.substr(0, kShownIdChars)) + "...";
}

std::string mask_ids(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_hex(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (run.size() >= kIdDigits) {
      out.append(run.substr(0, kShownIdChars));
      out.append("...");
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

}  // namespace text
