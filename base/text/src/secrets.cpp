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
  return istarts_with(name, "Token") || icontains(name, "Password") || iequals(name, "Psw") ||
         iequals(name, "Key");
}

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
        std::size_t end = in.find('<', i);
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
    // A name, perhaps followed by = and a quoted value.
    const std::size_t start = i;
    while (i < in.size() && is_name_char(in[i])) ++i;
    const std::string_view name = in.substr(start, i - start);
    out.append(name);
    std::size_t j = i;
    while (j < in.size() && is_space(in[j])) ++j;
    if (j >= in.size() || in[j] != '=') continue;
    ++j;
    while (j < in.size() && is_space(in[j])) ++j;
    if (j >= in.size() || (in[j] != '"' && in[j] != '\'')) continue;
    const char quote = in[j];
    std::size_t end = in.find(quote, j + 1);
    if (end == std::string_view::npos) end = in.size();
    out.append(in.substr(i, j + 1 - i));  // spaces, '=' and the opening quote
    out.append(is_secret_name(name) ? kMasked : in.substr(j + 1, end - j - 1));
    if (end < in.size()) out.push_back(quote);
    i = end < in.size() ? end + 1 : end;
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
